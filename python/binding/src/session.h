#pragma once

// PySession (one domain session) and PySessionCapsule (one opened bundle).
//
// Every call that reaches the session layer runs it to completion on the
// calling thread and holds the interpreter lock for the whole call, the
// waits for the service included; the session layer's time limits (15
// seconds per service call, 60 for authentication) bound every wait. No
// work of a call outlives it.
//
// Methods of PySession take the object for exclusive use and methods of
// PySessionCapsule for shared use, from before their arguments are converted
// until they return, so user code that runs during a conversion cannot
// re-enter the same session.

#include "classes.h"

namespace virelantix::binding {

extern ClassDef py_session_class;
extern ClassDef py_session_capsule_class;

}  // namespace virelantix::binding
