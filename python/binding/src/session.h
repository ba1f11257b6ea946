#pragma once

// PySession (one domain session) and PySessionCapsule (one opened bundle).
//
// Every call converts its arguments with the interpreter lock held, releases
// it for the session layer's work (service calls, sealing, opening, policy
// decisions; released.h), and takes it again to build its results. The
// session layer's time limits (15 seconds per service call, 60 for
// authentication) bound every service wait; a pending signal is noticed
// between service calls and between batches of rows. No work of a call
// outlives it.
//
// Methods of PySession take the object for exclusive use and methods of
// PySessionCapsule for shared use (guard.h), from before their arguments are
// converted until they return: a call from another thread waits its turn,
// and user code that runs during a conversion cannot re-enter the same
// session.

#include "classes.h"

namespace virelantix::binding {

extern ClassDef py_session_class;
extern ClassDef py_session_capsule_class;

}  // namespace virelantix::binding
