// A loadable library that is not a preference pane: it has no entry point.
extern "C" int qd_not_a_pane_marker() {
    return 42;
}
