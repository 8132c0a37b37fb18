// Thread sanitizer builds only: linked into the executables that run the
// speech engine.
//
// The engine is third-party code built without the sanitizers (see
// CMakeLists.txt). Its compute workers meet at barriers made of atomics the
// sanitizer does not see, while the copies they make into the shared tensor
// buffers still pass through the sanitizer's memcpy, so every graph run looks
// like unordered writes from several threads. Those reports are about
// synchronisation inside the engine that we neither own nor can show to the
// sanitizer without instrumenting its number crunching; only stacks that pass
// through the engine's compute kernels are left out, every report on our own
// code stays. The sanitizer's runtime looks this hook up in the executable.
extern "C" const char* __tsan_default_suppressions() {
  return "race:ggml_compute_forward_\n";
}
