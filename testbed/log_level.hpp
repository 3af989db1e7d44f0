// Sets the root logger's level for one test and puts the previous level back afterwards.
#pragma once

#include <vanta/kel/log.hpp>

namespace vanta::kel::testbed {

class LevelGuard {
public:
    explicit LevelGuard(log::Level l) : saved_(log::level()) { log::set_level(l); }
    LevelGuard() : saved_(log::level()) {}
    ~LevelGuard() { log::set_level(saved_); }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    log::Level saved_;
};

}  // namespace vanta::kel::testbed
