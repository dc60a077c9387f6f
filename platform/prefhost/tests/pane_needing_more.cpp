// A pane library that needs a function no host provides: the host must refuse it when it
// loads it, not fail when the pane first calls it.
extern "C" void qd_host_lacks_this();

extern "C" __attribute__((visibility("default"))) void *QDPreferencePaneCreate(const char *, char *,
                                                                               unsigned long) {
    qd_host_lacks_this();
    return nullptr;
}
