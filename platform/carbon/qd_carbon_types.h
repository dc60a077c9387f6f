// Scalar types, four-character codes and status codes shared by the Carbon stand-ins.
#pragma once

#include <cstdint>
#include <string>

namespace qd::carbon {

using OSErr = std::int16_t;
using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using FourCharCode = OSType;

// 'shor' -> 0x73686F72: the first character is the most significant byte, as the codes are
// written in the system's sources.
constexpr OSType four_cc(const char (&code)[5]) {
    return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16) |
           (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

// "'shor'" for logs and messages; bytes that are not printable come out as \xNN.
std::string four_cc_string(OSType code);

// Status codes of the original system that callers compare against.
inline constexpr OSErr noErr = 0;
inline constexpr OSErr ioErr = -36;
inline constexpr OSErr fnfErr = -43; // no such file
inline constexpr OSErr paramErr = -50;
inline constexpr OSErr memFullErr = -108;
inline constexpr OSErr procNotFound = -600;      // no such process
inline constexpr OSErr connectionInvalid = -609; // the process went away
inline constexpr OSErr errAECoercionFail = -1700;
inline constexpr OSErr errAEDescNotFound = -1701; // missing parameter
inline constexpr OSErr errAECorruptData = -1702;
inline constexpr OSErr errAEWrongDataType = -1703;
inline constexpr OSErr errAENotAEDesc = -1704;
inline constexpr OSErr errAEBadListItem = -1705;
inline constexpr OSErr errAEEventNotHandled = -1708; // the target has no handler for the event
inline constexpr OSErr errAETimeout = -1712;
inline constexpr OSErr errAEUnknownAddressType = -1716;
inline constexpr OSErr errAEHandlerNotFound = -1717; // removing a handler that is not installed
inline constexpr OSErr errAEReplyNotArrived = -1718;
inline constexpr OSErr gestaltUndefSelectorErr = -5551;

} // namespace qd::carbon
