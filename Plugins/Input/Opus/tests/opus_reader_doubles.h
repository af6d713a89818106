// Readers for the plug-in's tests: a reader over the bytes of a test file
// (or any bytes) that can also collect what is written to it, with switches
// for the failures a real reader shows.
#pragma once

#include <gtest/gtest.h>
#include <oleauto.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "KLReader.h"

inline std::string TestDataPath(const std::string& name) {
    const char* dir = std::getenv("KL_TEST_DATA");
    return std::string(dir ? dir : "tests/data") + "/" + name;
}

inline std::vector<uint8_t> LoadTestFile(const std::string& name) {
    std::ifstream file(TestDataPath(name), std::ios::binary);
    if (!file) ADD_FAILURE() << "missing test file " << TestDataPath(name);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct MemoryReaderOptions {
    int maxRead = INT_MAX;        // a read answers at most this many bytes
    int64_t failReadsFrom = -1;   // reads at or past this position answer -1
    bool throwOnRead = false;
    int64_t acceptBytes = -1;     // writes stop taking bytes after this many in all
    bool throwOnWrite = false;
    bool remote = false;
    bool unseekable = false;
    bool endAfterFailedRead = false;  // after one failed read, reads answer 0 (the end)
};

class MemoryReader : public VBaseReader {
public:
    explicit MemoryReader(std::vector<uint8_t> bytes = {}, MemoryReaderOptions options = {})
        : data(std::move(bytes)), options(options) {}

    std::vector<uint8_t> data;
    std::vector<uint8_t> written;
    MemoryReaderOptions options;
    int64_t position = 0;
    int reads = 0;
    int writes = 0;
    bool failedOnce = false;

    bool Open() override { return true; }
    void Close() override {}
    int Read(void* buffer, int bytes) override {
        ++reads;
        if (options.throwOnRead) throw std::runtime_error("read failed");
        if (bytes < 0) return -1;
        if (failedOnce && options.endAfterFailedRead) return 0;
        if (options.failReadsFrom >= 0 && position >= options.failReadsFrom) {
            failedOnce = true;
            return -1;
        }
        int64_t left = static_cast<int64_t>(data.size()) - position;
        int count = static_cast<int>(std::min<int64_t>({static_cast<int64_t>(bytes), options.maxRead, left}));
        if (count <= 0) return 0;
        std::copy_n(data.begin() + position, count, static_cast<uint8_t*>(buffer));
        position += count;
        return count;
    }
    int Write(const void* buffer, int bytes) override {
        ++writes;
        if (options.throwOnWrite) throw std::runtime_error("write failed");
        int count = bytes;
        if (options.acceptBytes >= 0) {
            count = static_cast<int>(
                std::min<int64_t>(bytes, std::max<int64_t>(0, options.acceptBytes - static_cast<int64_t>(written.size()))));
        }
        const uint8_t* from = static_cast<const uint8_t*>(buffer);
        written.insert(written.end(), from, from + count);
        return count;
    }
    int64_t GetSize() override { return static_cast<int64_t>(data.size()); }
    int64_t GetPosition() override { return position; }
    int Seek(int64_t offset, int origin) override {
        if (options.unseekable) return -1;
        position = std::min<int64_t>(ResolveSeekTarget(position, offset, origin), static_cast<int64_t>(data.size()));
        return 0;
    }
    void Reserved1() override {}
    bool IsUnseekable() override { return options.unseekable; }
    bool IsRemoteStream() override { return options.remote; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return {SysAllocString(L"")}; }
};
