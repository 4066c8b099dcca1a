#pragma once
// For thread-locals read on every event or request: in the initial-exec
// model a read is one load instead of a call into the dynamic linker. The
// library is loaded with the program, never opened later, so its static TLS
// block is always there.
#define QV_FAST_TLS thread_local __attribute__((tls_model("initial-exec")))
