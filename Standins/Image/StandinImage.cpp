// Stand-in image library: recognises JPEG and PNG files by their signature
// and reads a PNG's size; it cannot re-encode.
#include <cstdint>
#include <algorithm>
#include <cstdio>

#include "KLImageApi.h"
#include "KLStandinProbe.h"

namespace {

KLStandinCounters g_probe;

class StandinImage final : public IKLImage {
public:
    StandinImage() { InterlockedIncrement(&g_probe.liveObjects); }
    ~StandinImage() override { InterlockedDecrement(&g_probe.liveObjects); }

    bool Load(const wchar_t* path, int, int, int, bool, int, int, bool, bool) override {
        FILE* file = _wfopen(path, L"rb");
        if (!file) return false;
        uint8_t head[24] = {};
        const size_t got = fread(head, 1, sizeof head, file);
        fclose(file);
        static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        if (got >= 24 && std::equal(png, png + 8, head)) {
            m_format = KLImageFormatPng;
            m_width = BigEndian(head + 16);
            m_height = BigEndian(head + 20);
            return true;
        }
        if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
            m_format = KLImageFormatJpeg;
            return true;
        }
        return false;
    }
    void Reserved1() override {}
    bool SaveJpegToBuffer(IKLDllBuffer*, int, int) override { return false; }
    void Reserved2() override {}
    int GetWidth() override { return m_width; }
    void Reserved3() override {}
    int GetHeight() override { return m_height; }
    void Reserved4() override {}
    bool CanEncode() override { return false; }
    void Reserved5() override {}
    int GetFormat() override { return m_format; }

private:
    static int BigEndian(const uint8_t* p) {
        return static_cast<int>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
    }
    int m_format = 0;
    int m_width = 0;
    int m_height = 0;
};

class StandinImageApp final : public IKLImageApp {
public:
    void Initialize(bool) override { InterlockedIncrement(&g_probe.initializeCalls); }
    void Uninitialize(bool) override { InterlockedIncrement(&g_probe.uninitializeCalls); }
    IKLImage* CreateImage() override { return new StandinImage; }
};

StandinImageApp g_app;

}  // namespace

extern "C" IKLImageApp* GetKLImageAppDLL() { return &g_app; }

extern "C" KLStandinCounters* KLStandinProbe() { return &g_probe; }
