// Property-list describer: prints a value as an indented, column-aligned tree, one line per
// key with the value's kind and, for scalars, the value. A diagnostic for people reading a
// terminal: personagen shows with it what it skips and what it is about to write.
//
// Every line starts with "(key/value)" ownership counts. Values here have exactly one owner,
// so a present key or value shows 1 and an absent value 0.
#pragma once

#include "qd_plist.h"

#include <cstdio>
#include <string_view>

// The whole tree under the title (the key of the top line), on `out` (standard error unless
// told otherwise). A null value prints as an unknown NULL.
void QDCFKeyShow(std::string_view title, const qd::cf::Value *value, std::FILE *out = stderr);

// One line for key and value, then, for collections, the lines below it. `width` is the key
// column's width (QDCFGetMaxKeyLength of the whole tree).
void QDCFKeyShowObject(std::string_view key, long width, const qd::cf::Value *value, long depth,
                       std::FILE *out = stderr);
// The 10-character kind column and the value (for collections: their count line and lines).
void QDCFShowObject(const qd::cf::Value *value, long width, long depth, std::FILE *out = stderr);
void QDCFShowDictionary(const qd::cf::Dictionary &dictionary, long width, long depth,
                        std::FILE *out = stderr);
void QDCFShowArray(const qd::cf::Array &array, long width, long depth, std::FILE *out = stderr);
// Prints the string as it would be in the system encoding, or "<Unconvertable string>" when it
// does not convert into 1023 characters; returns the number of characters printed.
long QDCFShowString(std::string_view text, std::FILE *out = stderr);
// The null value and values that are not strings print "<not a string>".
long QDCFShowString(const qd::cf::Value *value, std::FILE *out = stderr);
// The value and its stored type's name, e.g. "1 (SInt32)".
void QDCFShowNumber(const qd::cf::Number &number, std::FILE *out = stderr);

// The key column's width for key and value at depth: the largest 2 × depth + key length over
// the key and every key below it (array elements are keyed "1", "2", ...).
long QDCFGetMaxKeyLength(std::string_view key, const qd::cf::Value *value, long depth);
long QDCFGetMaxKeyLengthFromDictionary(const qd::cf::Dictionary &dictionary, long depth);
long QDCFGetMaxKeyLengthFromArray(const qd::cf::Array &array, long depth);
// Characters of the string's system-encoding form; 0 when it does not convert.
long QDCFGetStringLength(std::string_view text);
