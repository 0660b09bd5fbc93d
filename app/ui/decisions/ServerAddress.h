// The check of the connection server's address on the Connection Service page.
#pragma once

#include <string>

// Error of a text that is no valid host name.
constexpr int ERROR_INVALID_HOST_NAME = 123;

// Four decimal numbers 0..255 separated by dots.
bool IsDottedIPv4(const std::string& text);
// A full host name after RFC 1123: labels of 1..63 letters, digits and hyphens that neither start
// nor end with a hyphen, at most 253 characters (a trailing dot allowed), and a last label that is
// not all digits (that is a malformed address, not a name).
bool IsValidHostName(const std::string& text);
// 0 when the address may be used. A text that is neither a dotted IPv4 address nor a valid host
// name gives ERROR_INVALID_HOST_NAME; one of digits only (also the empty text) gives 1.
int CheckServerAddress(const std::string& text);
