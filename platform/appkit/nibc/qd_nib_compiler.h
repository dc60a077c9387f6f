// The nib compiler: reads a Qt Designer interface file, checks that everything in it is what
// the compiled form and its loader handle (what Qt's loader would do with it), and gives the
// interface as a compiled nib. Anything else is refused with the file and line named, so that
// no part of a file is ever dropped on the way.
#pragma once

#include "qd_nib_format.h"
#include "qd_result.h"

#include <QByteArray>

#include <string>

namespace qd::appkit::nib {

// source is the .ui file's contents; file_name is what messages call it.
qd::cf::Result<Interface> compile_interface(const QByteArray &source, const std::string &file_name);

} // namespace qd::appkit::nib
