// Conversions between the module's UTF-16 text and the outside forms it
// meets: UTF-8, the ANSI code page, Base64, percent escapes and XML escapes.
// All of them are lenient: malformed input is carried through, never rejected.
#pragma once

#include <cstdint>

#include "KLString.h"

// Bits of KLString::EscapeXml. '&', '<' and '>' are always escaped; callers
// also set 0x02, which has no effect.
using KLXmlEscapeFlags = uint32_t;
enum : KLXmlEscapeFlags {
    KLXmlEscapeApostrophe = 0x04,  // ' as &apos;
    KLXmlEscapeQuote = 0x08,       // " as &quot;
    KLXmlEscapeControl = 0x10,     // U+0000..U+001F except TAB, LF, CR as &#x..;
    KLXmlEscapeControlAsQuery = 0x20,  // with 0x10: those as '?', except U+0001
};

// UTF-16 -> UTF-8. A count of -1 means up to the NUL; a count reads at most
// that many units, and a NUL unit also ends the text. The length counts the
// terminating NUL; out must hold that many bytes, and gets the NUL.
// A high surrogate followed by a low one is one four-byte sequence; any other
// surrogate unit is written alone as three bytes, so that decoding gives it back.
int KLUtf8Length(const wchar_t* text, int count = -1);
void KLUtf8Encode(const wchar_t* text, char* out, int count = -1);

// UTF-8 -> UTF-16. The length is in units, without the NUL; length -1 means
// up to the NUL byte, and a 0 byte also ends a counted text. Nothing at or
// past length is read. Out must hold KLUtf16Length + 1 units and gets a NUL.
// A byte that does not start a complete, shortest-form sequence of a code
// point up to U+10FFFF becomes one unit of its own (Latin-1) value.
int KLUtf16Length(const char* utf8, int length = -1);
void KLUtf8Decode(const char* utf8, wchar_t* out);
void KLUtf8DecodeN(const char* utf8, int length, wchar_t* out);

// The text in the ANSI code page, NUL-terminated, allocated with new[] (the
// caller frees it with delete[]); null for a null text or a failed conversion.
char* KLWideToAnsi(const wchar_t* text);
