// The rules every row of the adapter table keeps. The table itself is checked as the
// program is compiled; here the rules are shown to turn away the rows they exist for.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vanta/kel/tork/constants.hpp>

using namespace vanta::kel;
using tork::Endpoint;
namespace rules = tork::endpoint_rules;

namespace {

constexpr bool keeps_every_rule(std::span<const Endpoint> rows) {
    return rules::names_are_words(rows) && rules::no_name_begins_another(rows) &&
           rules::no_name_is_part_of_another(rows) && rules::ports_are_apart(rows) &&
           rules::timeouts_are_positive(rows);
}

// Two adapters beside the media server ("vex") and a third one.
constexpr std::array<Endpoint, 3> with(Endpoint third) {
    return {{{"wep", 8086, 30}, {"fep", 8096, 60}, third}};
}

static_assert(keeps_every_rule(tork::ENDPOINTS));
static_assert(keeps_every_rule(with({"xep", 8106, 30})));

// A name that begins another, or the media server's, takes its channels.
static_assert(!rules::no_name_begins_another(with({"ve", 8106, 30})));
static_assert(!rules::no_name_begins_another(with({"vexa", 8106, 30})));
static_assert(!rules::no_name_begins_another(with({"wepx", 8106, 30})));
static_assert(!rules::no_name_begins_another(with({"we", 8106, 30})));
static_assert(!rules::no_name_begins_another(with({"fep", 8106, 30})));
// A name inside another, or with another inside it, answers the other's notices.
static_assert(rules::no_name_begins_another(with({"ep", 8106, 30})));
static_assert(!rules::no_name_is_part_of_another(with({"ep", 8106, 30})));
static_assert(!rules::no_name_is_part_of_another(with({"ex", 8106, 30})));
static_assert(!rules::no_name_is_part_of_another(with({"xwep", 8106, 30})));
static_assert(!rules::no_name_is_part_of_another(with({"avex", 8106, 30})));
// One word, as it ends an event channel and a subscription pattern.
static_assert(rules::names_are_words(with({"x2", 8106, 30})));
static_assert(!rules::names_are_words(with({"", 8106, 30})));
static_assert(!rules::names_are_words(with({"x*", 8106, 30})));
static_assert(!rules::names_are_words(with({"x:y", 8106, 30})));
static_assert(!rules::names_are_words(with({"Xep", 8106, 30})));
// A port of its own, and a lock of some seconds.
static_assert(!rules::ports_are_apart(with({"xep", 8096, 30})));
static_assert(!rules::ports_are_apart(with({"xep", 0, 30})));
static_assert(!rules::ports_are_apart(with({"xep", 65536, 30})));
static_assert(!rules::timeouts_are_positive(with({"xep", 8106, 0})));

// Whatever the rows of this host, none may come twice.
TEST(EndpointRows, NoRowOfThisHostMayComeTwice) {
    ASSERT_TRUE(keeps_every_rule(tork::ENDPOINTS));
    for (const Endpoint& row : tork::ENDPOINTS) {
        const std::array<Endpoint, 2> twice = {row, row};
        EXPECT_FALSE(rules::no_name_begins_another(twice)) << row.name;
        EXPECT_FALSE(rules::ports_are_apart(twice)) << row.name;
    }
}

}  // namespace
