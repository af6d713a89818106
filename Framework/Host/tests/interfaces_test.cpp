// The interfaces are shared with DLLs built elsewhere, which find each
// operation by its virtual-table slot: an operation inserted, dropped or moved
// here would silently call the wrong one there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "KLDllApi.h"
#include "KLHostApi.h"
#include "KLImageApi.h"
#include "KLReaderApi.h"
#include "KLToolsApi.h"

namespace {

// The Itanium C++ ABI that GCC uses on Windows too: a pointer to a virtual
// member function holds 1 + the byte offset of its slot.
template <typename F>
long SlotOf(F f) {
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t word;
    std::memcpy(&word, &f, sizeof word);
    EXPECT_EQ(word & 1, 1u) << "not a virtual operation";
    return static_cast<long>((word - 1) / sizeof(void*));
}

// Slots of the operations in the order given, which must follow one another
// from `first` on.
void ExpectConsecutive(const std::vector<long>& slots, long first) {
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], first + static_cast<long>(i)) << "operation " << i;
}

// A virtual destructor takes two slots (complete and deleting).
constexpr long kAfterDestructor = 2;

TEST(InterfaceLayoutTest, Reader) {
    using R = IKLReader;
    ExpectConsecutive({SlotOf(&R::GetState),      SlotOf(&R::OpenForWriting), SlotOf(&R::Open),
                       SlotOf(&R::Close),         SlotOf(&R::Read),           SlotOf(&R::Write),
                       SlotOf(&R::GetSize),       SlotOf(&R::GetSizeOrZero),  SlotOf(&R::GetPosition),
                       SlotOf(&R::Seek),          SlotOf(&R::Reserved1),      SlotOf(&R::Reserved2),
                       SlotOf(&R::IsUnseekable),  SlotOf(&R::IsRemoteStream), SlotOf(&R::GetSecondFlag),
                       SlotOf(&R::Reserved3),     SlotOf(&R::GetResponseValue), SlotOf(&R::SetTimeout),
                       SlotOf(&R::SetRequestData), SlotOf(&R::SetProperties), SlotOf(&R::SetProperty),
                       SlotOf(&R::GetProperty),   SlotOf(&R::SetFirstFlag),   SlotOf(&R::Reserved4),
                       SlotOf(&R::Reserved5),     SlotOf(&R::Reserved6),      SlotOf(&R::SetListener),
                       SlotOf(&R::Abort),         SlotOf(&R::Reserved7),      SlotOf(&R::Reserved8),
                       SlotOf(&R::Reserved9)},
                      kAfterDestructor);
    EXPECT_EQ(SlotOf(&IKLReaderListener::ReaderDestroyed), kAfterDestructor);
}

TEST(InterfaceLayoutTest, BoundaryCarriers) {
    // No destructor slot: they are never deleted by the other side.
    ExpectConsecutive({SlotOf(&IKLDllString::GetText), SlotOf(&IKLDllString::SetText),
                       SlotOf(&IKLDllString::Clear), SlotOf(&IKLDllString::BeginWrite),
                       SlotOf(&IKLDllString::EndWrite)},
                      0);
    ExpectConsecutive({SlotOf(&IKLDllBuffer::SetSize), SlotOf(&IKLDllBuffer::GetData),
                       SlotOf(&IKLDllBuffer::GetSize)},
                      0);
}

TEST(InterfaceLayoutTest, HostAndSink) {
    // Placeholders stand before and between the operations the plug-in calls.
    EXPECT_EQ(SlotOf(&IKLPluginHost::OpenReader), 1);
    EXPECT_EQ(SlotOf(&IKLPluginHost::MakeImagePath), 3);
    EXPECT_EQ(SlotOf(&IKLStringSink::PutText), 1);
}

TEST(InterfaceLayoutTest, ToolsLibrary) {
    using T = IKLTools;
    ExpectConsecutive({SlotOf(&T::Initialize), SlotOf(&T::Uninitialize), SlotOf(&T::OnModuleExit),
                       SlotOf(&T::GetStringHelper), SlotOf(&T::GetTranslator), SlotOf(&T::GetProductInfo),
                       SlotOf(&T::GetLogger), SlotOf(&T::GetWaitMessageFactory), SlotOf(&T::GetDateHelper),
                       SlotOf(&T::GetFileSystemHelper), SlotOf(&T::GetReaderForPath),
                       SlotOf(&T::OpenSettingsSection), SlotOf(&T::CreateDecoder),
                       SlotOf(&T::OnInstallFolderStored)},
                      0);
    using D = IKLDateHelper;
    ExpectConsecutive({SlotOf(&D::ParseDate), SlotOf(&D::GetDayName), SlotOf(&D::GetShortDayName),
                       SlotOf(&D::GetMonthName), SlotOf(&D::GetShortMonthName), SlotOf(&D::GetAmPm),
                       SlotOf(&D::GetShortAmPm), SlotOf(&D::GetAgoText), SlotOf(&D::GetDateOrder)},
                      0);
    ExpectConsecutive({SlotOf(&IKLFileSystemHelper::IsPathUsable), SlotOf(&IKLFileSystemHelper::PathExists),
                       SlotOf(&IKLFileSystemHelper::FileExists)},
                      0);
    // The callback's destructor comes after its one operation.
    EXPECT_EQ(SlotOf(&IKLWaitMessageCallback::OnCancel), 0);
    // Objects the caller owns start with their destructor.
    EXPECT_EQ(SlotOf(&IKLWaitMessage::SetText), kAfterDestructor);
    ExpectConsecutive({SlotOf(&IKLSettingsSection::GetInt), SlotOf(&IKLSettingsSection::GetString),
                       SlotOf(&IKLSettingsSection::ReportBadValue)},
                      kAfterDestructor);
    ExpectConsecutive({SlotOf(&IKLDecoderFactory::OpenFile), SlotOf(&IKLDecoderFactory::OpenMemory)},
                      kAfterDestructor);
    EXPECT_EQ(SlotOf(&IKLDecoderStream::Read), kAfterDestructor);
}

TEST(InterfaceLayoutTest, ImageLibrary) {
    ExpectConsecutive({SlotOf(&IKLImageApp::Initialize), SlotOf(&IKLImageApp::Uninitialize),
                       SlotOf(&IKLImageApp::CreateImage)},
                      0);
    // Placeholders lie between the operations the plug-in calls.
    EXPECT_EQ(SlotOf(&IKLImage::Load), kAfterDestructor);
    EXPECT_LT(SlotOf(&IKLImage::Load), SlotOf(&IKLImage::SaveJpegToBuffer));
    EXPECT_LT(SlotOf(&IKLImage::SaveJpegToBuffer), SlotOf(&IKLImage::GetWidth));
    EXPECT_LT(SlotOf(&IKLImage::GetWidth), SlotOf(&IKLImage::GetHeight));
    EXPECT_LT(SlotOf(&IKLImage::GetHeight), SlotOf(&IKLImage::CanEncode));
    EXPECT_LT(SlotOf(&IKLImage::CanEncode), SlotOf(&IKLImage::GetFormat));
}

}  // namespace
