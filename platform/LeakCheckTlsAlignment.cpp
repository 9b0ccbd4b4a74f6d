// Linked into the loadable modules (CLAP, VST3) of the leak-checked trees only.
//
// GCC 12's leak checker notes a module's dynamic TLS block when a thread first touches it. A
// block that starts 16 bytes into a page is taken for an old glibc's layout, and the 16 bytes
// before it are read as the block's start and size; under ASan those bytes are the
// allocator's chunk header, so the exit-time leak check scans from a made-up address and its
// thread-stopping tracer crashes. glibc puts the block of a module whose thread-locals ask
// for more than malloc's 16-byte alignment on that alignment, so this one variable keeps every
// block of the module off the guessed offset, whatever the heap looked like before.
alignas(64) thread_local char tonewellLeakCheckTlsAlignment = 0;
