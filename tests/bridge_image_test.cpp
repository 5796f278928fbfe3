// The image methods end to end: the host hands over a bitmap handle, the
// client receives its BMP or JPEG file in base64, and the handle is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_host.h"
#include "support/graphics_badge.h"
#include "support/graphics_decode.h"

namespace vlx::test {
namespace {

// Ties each method name to the command number under which the host's answer is filed. Tests set an
// answer by Command and make the call by Name, so a wrong pair would leave the call without the
// prepared bitmap.
struct TImageMethod {
    const char* Name;
    int32_t Command;
};
constexpr TImageMethod kImageMethods[] = {
    {"GetBadgeImage", 15},
    {"GetPhotoImage", 16},
    {"GetSignatureImage", 17},
    {"GetFingerprintImage", 18},
};

// Carries over size and colours but not the bit depth, so the reference encoder gets the same kind
// of input for an indexed badge as for a full-colour one.
gfx::DecodedImage ModelOf(const gfx::HostBitmap& host) {
    gfx::DecodedImage image;
    image.Width = host.Width;
    image.Height = host.Height;
    image.Colours = host.Colours;
    return image;
}

// base64 text as written: lines of 76 characters, CR LF between them, none
// after the last.
::testing::AssertionResult HasBase64Lines(const std::string& text) {
    // An 80-character text passes in two rounds: the break is found at 76, start moves to 78, and
    // the last line then measures 4.
    size_t start = 0;
    while (true) {
        const size_t end = text.find("\r\n", start);
        const size_t length = (end == std::string::npos ? text.size() : end) - start;
        if (end == std::string::npos) {
            // A length of 0 here means either empty text or a CR LF after the last line; both are
            // refused.
            if (length == 0 || length > 76)
                return ::testing::AssertionFailure() << "last line of " << length;
            return ::testing::AssertionSuccess();
        }
        if (length != 76) return ::testing::AssertionFailure() << "a line of " << length;
        start = end + 2;
    }
}

class BridgeImageTest : public BridgeTest {
protected:
    // Hands bitmap to the host as the answer of method, calls it with members
    // and returns the decoded file; checks that the handle is gone.
    std::string Fetch(const TImageMethod& method, const gfx::HostBitmap& bitmap, TPairs members) {
        // A new handle for each call, because the library deletes the one it is given; the
        // HostBitmap itself can be used again.
        const uint32_t handle = bitmap.Create();
        // Fetch returns a value, so the fatal ASSERT_ macros cannot be used in it; failures are
        // recorded and the run goes on.
        EXPECT_NE(handle, 0u);
        Host.SetAnswer(method.Command, THostAnswer::Image(handle));
        const IRpcResultRef result = Call(method.Name, std::move(members));
        // Comes before the result is looked at, so the handle must be gone even when the call
        // failed.
        EXPECT_EQ(_isBitmap(handle), 0) << "the library deletes the handle";
        if (!result || !result->IsBase64()) {
            ADD_FAILURE() << Describe(result);
            return {};
        }
        // The raw form still has its line breaks; the string returned below is the decoded file.
        EXPECT_TRUE(HasBase64Lines(result->GetAsBase64Raw()));
        return result->GetAsBase64Str();
    }
};

TEST_F(BridgeImageTest, BmpFilesHoldThePixelsAtTheirOwnDepth) {
    for (const TImageMethod& method : kImageMethods) {
        for (int32_t bpp : {1, 8, 24, 32}) {
            SCOPED_TRACE(std::string(method.Name) + " at " + std::to_string(bpp) + " bpp");
            // BMP rows are padded to a multiple of 4 bytes. A width of 101 takes 13 bytes at 1
            // bpp, 101 at 8 and 303 at 24, so these depths all need padding; 404 at 32 needs none.
            const gfx::HostBitmap bitmap = gfx::MakeBadge(101, 37, bpp);
            const std::string file = Fetch(method, bitmap, {{"ImageType", "bmp"}});
            gfx::BmpFile bmp;
            ASSERT_TRUE(gfx::DecodeBmp(file, bmp));
            EXPECT_EQ(file.substr(0, 2), "BM");
            EXPECT_EQ(bmp.BitsPerPixel, bpp);
            EXPECT_EQ(bmp.InfoSize, 40u);
            EXPECT_EQ(bmp.Width, 101);
            EXPECT_EQ(bmp.Height, 37);  // bottom-up rows
            EXPECT_EQ(bmp.FileSize, file.size());
            EXPECT_TRUE(bmp.PaddingClear);
            // BMP loses nothing, so the colours must match exactly.
            EXPECT_EQ(bmp.Image.Colours, bitmap.Colours);
        }
    }
}

TEST_F(BridgeImageTest, JpegFilesAreBaselineJfifInFullColour) {
    for (const TImageMethod& method : kImageMethods) {
        for (int32_t bpp : {1, 8, 24, 32}) {
            SCOPED_TRACE(std::string(method.Name) + " at " + std::to_string(bpp) + " bpp");
            const gfx::HostBitmap bitmap = gfx::MakeBadge(101, 37, bpp);
            const std::string file = Fetch(method, bitmap, {{"ImageType", "JPG"}});
            gfx::JpegFile jpeg;
            ASSERT_TRUE(gfx::DecodeJpeg(file, jpeg));
            EXPECT_TRUE(jpeg.StartsWithSoi);
            EXPECT_TRUE(jpeg.EndsWithEoi);
            EXPECT_TRUE(jpeg.HasJfif);
            // Unit 0 with densities 1 and 1 states a pixel aspect ratio only, not a resolution.
            EXPECT_EQ(jpeg.DensityUnit, 0);
            EXPECT_EQ(jpeg.XDensity, 1);
            EXPECT_EQ(jpeg.YDensity, 1);
            // 0xC0 is the baseline frame marker. Comparing the whole list also rules out a second
            // frame.
            EXPECT_EQ(jpeg.FrameMarkers, std::vector<int>{0xC0});
            EXPECT_EQ(jpeg.Components, 3);
            ASSERT_EQ(jpeg.Image.Width, 101);
            ASSERT_EQ(jpeg.Image.Height, 37);
            // The indexed badges alternate colours from pixel to pixel, which no
            // JPEG keeps; the smooth full-colour ones stay within a few levels.
            if (bpp >= 24) {
                EXPECT_LT(gfx::MeanChannelDifference(jpeg.Image, bitmap.Colours), 4.0);
            }
            // Exactly what the encoder writes with the fixed settings.
            EXPECT_EQ(file, gfx::ReferenceJpeg(ModelOf(bitmap)));
        }
    }
}

TEST_F(BridgeImageTest, ImageTypeSelectsJpegOnlyForJpg) {
    // Case is ignored in both the member name and the value, and quotes around the value are
    // dropped. A trailing space is not trimmed, and "jpeg" is not a synonym: whatever is not jpg
    // gives a BMP, as does a missing ImageType.
    struct Case {
        TPairs members;
        bool jpeg;
    } cases[] = {
        {{{"ImageType", "JPG"}}, true},
        {{{"ImageType", "jpg"}}, true},
        {{{"imagetype", "jPg"}}, true},
        {{{"ImageType", "\"jpg\""}}, true},
        {{{"ImageType", "bmp"}}, false},
        {{{"ImageType", "jpeg"}}, false},
        {{{"ImageType", "JPG "}}, false},
        {{{"ImageType", "[NULL]"}}, false},
        {{}, false},
        {{{"ShowBack", "yes"}}, false},
    };
    const gfx::HostBitmap bitmap = gfx::MakeBadge(9, 5, 24);
    for (const TImageMethod& method : kImageMethods) {
        for (const Case& c : cases) {
            SCOPED_TRACE(method.Name + (c.members.empty() ? std::string(" without ImageType")
                                                          : " " + c.members[0].second));
            const std::string file = Fetch(method, bitmap, c.members);
            ASSERT_GE(file.size(), 2u);
            EXPECT_EQ(file.substr(0, 2), c.jpeg ? "\xFF\xD8" : "BM");
        }
    }
}

TEST_F(BridgeImageTest, TheHostReadsTheRequestAndAKeyErrorAsksNoBitmap) {
    const gfx::HostBitmap bitmap = gfx::MakeBadge(9, 5, 24);
    Fetch(kImageMethods[0], bitmap, {{"ShowBack", "on"}, {"ImageType", "jpg"}});
    ASSERT_EQ(Host.Calls().size(), 1u);
    // The test passes two members, yet the host sees the key ahead of them; their order is kept.
    const TPairs expected = {{"VLXMLRPCKey", kKey}, {"ShowBack", "on"}, {"ImageType", "jpg"}};
    EXPECT_EQ(Host.Calls()[0].Request, expected);

    // Clears the call recorded above, so that the empty list below speaks for the refused call
    // alone.
    Host.Reset();
    const uint32_t handle = bitmap.Create();
    Host.SetAnswer(15, THostAnswer::Image(handle));
    // Goes to the client directly in order to send a wrong key of its own.
    EXPECT_EQ(Describe(Client->Call("GetBadgeImage", {{"VLXMLRPCKey", "nope"}})),
              "err(42:Invalid access key)");
    EXPECT_TRUE(Host.Calls().empty());
    EXPECT_EQ(_isBitmap(handle), 1);  // still the host's
    _deleteBitmap(handle);
}

TEST_F(BridgeImageTest, AHandleThatIsNoBitmapIsAServerFault) {
    const gfx::HostBitmap bitmap = gfx::MakeBadge(9, 5, 8);
    const uint32_t deleted = bitmap.Create();
    ASSERT_EQ(_deleteBitmap(deleted), 1);
    // No handle at all, one that was valid until deleted, and an arbitrary number.
    for (uint32_t handle : {0u, deleted, 0xDEADBEEFu}) {
        for (const TImageMethod& method : kImageMethods) {
            Host.SetAnswer(method.Command, THostAnswer::Image(handle));
            for (const char* type : {"bmp", "jpg"})
                EXPECT_EQ(Ask(method.Name, {{"ImageType", type}}), "err(999:Invalid bitmap handle)")
                    << method.Name << " " << handle;
        }
    }
    // An encoder failure: a bitmap wider than any JPEG can be.
    std::vector<uint8_t> row(65535 / 8 + 4, 0);
    const uint32_t palette[2] = {0, 0xFFFFFF};
    // A row of 65535 one-bit pixels fills 8192 bytes. The division above rounds down to 8191, and
    // the 4 added make the buffer 8195, which is enough.
    const uint32_t wide = _createBitmap(65535, 1, 1, row.data(), palette, 2);
    ASSERT_NE(wide, 0u);
    Host.SetAnswer(17, THostAnswer::Image(wide));
    const IRpcResultRef failed = Call("GetSignatureImage", {{"ImageType", "jpg"}});
    ASSERT_TRUE(failed && failed->IsError()) << Describe(failed);
    EXPECT_EQ(failed->GetErrorCode(), 999);
    // rfind from position 0 is a prefix test. The prefix has 12 characters, so the size check that
    // follows demands some text after it.
    EXPECT_EQ(failed->GetErrorMsg().rfind("JPEG error #", 0), 0u) << failed->GetErrorMsg();
    EXPECT_GT(failed->GetErrorMsg().size(), 12u);
    EXPECT_EQ(_isBitmap(wide), 0);  // taken over all the same

    // A host error leaves the handle alone and becomes the fault.
    const uint32_t handle = bitmap.Create();
    // The answer carries both a valid handle and an error code; the code wins, and the test still
    // has to delete the bitmap.
    THostAnswer refused = THostAnswer::Image(handle);
    refused.Result = 39;
    Host.SetAnswer(16, refused);
    EXPECT_EQ(Ask("GetPhotoImage"),
              "err(39:Unable to get photo, unknown type or file does not exist)");
    EXPECT_EQ(_isBitmap(handle), 1);
    _deleteBitmap(handle);
}

}  // namespace
}  // namespace vlx::test
