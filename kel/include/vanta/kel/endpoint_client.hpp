// What the event loop needs of a publishing client: the media-server rules client and
// the endpoint adapter clients both offer it.
#pragma once

#include <string>
#include <vanta/kel/json.hpp>

namespace vanta::kel {

class EndpointClient {
public:
    virtual ~EndpointClient() = default;
    // Publishes the channel record; may fill the record's pipes in place.
    virtual void publish(json& ch) = 0;
    // Removes the channel of this uid (`delete` in the system's terms).
    virtual void delete_(const std::string& uid) = 0;
    // From `defer` on, publications and removals may be held back; `flush` makes what was
    // held take effect at once (for the media server: one write of its rules file and one
    // reload) and ends the deferral. A client that cannot hold anything back does each
    // at once and ignores both.
    virtual void defer() {}
    virtual void flush() {}
    // True while changes it took have not taken effect (a flush failed): the next `flush`
    // tries them again.
    virtual bool pending() const { return false; }
    // Seconds; also the expiry of a channel's switching lock.
    int timeout = 0;
};

}  // namespace vanta::kel
