// What the login-item tools answer without doing their work: --help (or -h) and --version.
// They take no other arguments and ignore any they are given, as install scripts rely on.
#pragma once

// True when an argument asked for help or the version and the answer is written: the tool
// then exits 0 without touching a login item.
bool qd_login_tool_answered(int argc, char **argv, const char *name, const char *what);
