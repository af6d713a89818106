// What the command-line host tells people, in their words: dates as they type
// and read them, what a file looks like from its first bytes, the kinds of
// pictures and Windows errors.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A date as a user types it: "yyyy" (1 January of that year, which the
// plug-in keeps as the year alone), "yyyy-mm-dd", or a day number (days since
// 1899-12-30, a time of day as a fraction after '.'). true with the day
// number for the plug-in in dayNumber; false with why in why, dayNumber
// untouched. Days before 1899-12-31 and after 9999-12-31 are refused.
bool ParseUserDate(const std::wstring& text, std::wstring& dayNumber, std::wstring& why);

// A day number as the plug-in answers it (either decimal separator) for
// people: "yyyy" for 1 January without a time of day (a year alone),
// "yyyy-mm-dd" otherwise, " hh:mm" after it when there is a time of day.
// Days before 1899-12-31 (0 and below, as other taggers' years before 1900
// read) are shown as well, back to 0001-01-01. Empty for a text that is no
// day number in that range.
std::wstring DateForPeople(const std::wstring& dayNumber);

// What a file that begins with these bytes holds, such as "FLAC audio" or
// "Ogg Vorbis audio"; empty when the bytes say nothing the host knows.
// "Ogg Opus audio" for a file whose first stream is Opus.
std::wstring WhatBytesLookLike(const uint8_t* bytes, size_t size);

// The kind of picture these bytes begin ("JPEG", "PNG", "GIF", "BMP", "TIFF",
// "WebP"), or empty.
std::wstring PictureKind(const uint8_t* bytes, size_t size);
// The kind of picture a file name's extension names (ignoring case: "out.JPEG"
// names "JPEG"), or empty for an extension that names none.
std::wstring PictureKindOfName(const std::wstring& name);
// The usual extension of a picture kind, with its dot (".jpg"); empty for none.
std::wstring PictureExtension(const std::wstring& kind);
// The name of a picture type of a picture block ("front cover", "back cover",
// ...); "picture of type N" beyond the known ones.
std::wstring PictureTypeName(uint32_t type);

// A Windows error in a user's words: "no such file", "permission denied",
// "the disk is full", ...; the system's own text for others.
std::wstring ErrorWords(DWORD error);
// The same for a C runtime errno.
std::wstring ErrnoWords(int error);
