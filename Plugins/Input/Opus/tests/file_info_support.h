// What the file-information tests share: a text sink that records, reading
// one field as the host does, the comment list as plain pairs, and a host
// that serves a file from memory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "COpusFileInfo.h"
#include "KLHostApi.h"
#include "opus_reader_doubles.h"

struct RecordingSink : IKLStringSink {
    std::vector<std::wstring> texts;
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        texts.emplace_back(length < 0 ? std::wstring(text) : std::wstring(text, static_cast<size_t>(length)));
        return 1;
    }
};

// The field's text, or "<none>" when GetField answers false (and then must
// have sent nothing); every answer is one PutText call.
inline std::wstring FieldOf(IKLAudioFileInfo& info, const wchar_t* name) {
    RecordingSink sink;
    const bool found = info.GetField(name, &sink);
    if (!found) {
        EXPECT_TRUE(sink.texts.empty()) << "field sent text but answered false";
        return L"<none>";
    }
    EXPECT_EQ(sink.texts.size(), 1u);
    return sink.texts.empty() ? L"" : sink.texts[0];
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs PairsOf(const VorbisComments& list) {
    Pairs out;
    for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.entries[i].key, list.entries[i].value);
    return out;
}

inline void Fill(VorbisComments& list, const Pairs& pairs) {
    list.Clear();
    for (const auto& p : pairs) list.Add(p.first.c_str(), p.second.c_str());
}

inline std::string Narrow(const std::wstring& text) { return OpusUtf8FromText(text.c_str()); }

// Serves one test file's bytes from memory. An object opened through it takes
// changes (its headers were read), and none reaches a disk: while the host
// lives, a save finds no writer.
struct MemoryFileHost : IKLPluginHost {
    explicit MemoryFileHost(const char* file, MemoryReaderOptions options = {})
        : bytes(LoadTestFile(file)), options(options) {
        OpusCreateTagWriter = [](const wchar_t*) -> IKLReader* { return nullptr; };
    }
    ~MemoryFileHost() { OpusCreateTagWriter = previousWriter; }
    MemoryFileHost(const MemoryFileHost&) = delete;
    MemoryFileHost& operator=(const MemoryFileHost&) = delete;

    void Reserved1() override {}
    void Reserved2() override {}
    IKLReader* OpenReader(const wchar_t*, bool, int) override { return new MemoryReader(bytes, options); }
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }

    std::vector<uint8_t> bytes;
    MemoryReaderOptions options;
    OpusTagWriterFactory previousWriter = OpusCreateTagWriter;
};
