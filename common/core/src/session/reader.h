#pragma once

namespace virelantix::session {

// Placeholder until the read road lands.
class SessionCapsule {};

}  // namespace virelantix::session
