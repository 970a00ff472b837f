#pragma once

namespace velora::crypto {

// Initialises OpenSSL for the process without the clean-up it would otherwise run at exit. Threads
// that are still at work when the process ends (a diagnostic-log job, a transfer the worker pool
// abandons) then keep a working library until the process is gone, instead of meeting one torn
// down under them. Only the first initialisation in a process decides, so every user of OpenSSL
// in our code calls this before its first OpenSSL call. Cheap after the first call; any thread.
void initialiseOpenSSL();

}  // namespace velora::crypto
