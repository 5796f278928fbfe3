/*
 * Draws both faces of a badge, and the portrait, signature and fingerprint of its holder, from the
 * record's text alone. What looks random comes from Dice seeded with the datakey, so a record
 * gives the same picture each time, and different salts keep the sequences of the different
 * pictures apart. The two faces call DrawPhoto and DrawSignature and copy the results onto the
 * card. hasPhoto and hasSignature are tested by the faces only; the picture functions draw
 * whatever the flags say. Later shapes cover earlier ones, so the order of the drawing calls
 * matters.
 */
#include "Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Font.h"

namespace vlx::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// FNV-1a: a stable seed from a record's text.
uint32_t Seed(const std::string& text, uint32_t salt = 0) {
    // The salt changes the starting value, so one key can feed several unrelated sequences. The
    // multiplication below wraps modulo 2^32, as FNV-1a requires.
    uint32_t h = 2166136261u ^ salt;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// A small deterministic sequence of numbers in [0, 1).
class Dice {
public:
    // A xorshift state of zero would stay zero for ever, so a zero seed becomes 1.
    explicit Dice(uint32_t seed) : state_(seed ? seed : 1) {}
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // The low 24 bits are divided by 2^24, so the largest result is 16777215/16777216, still
        // below 1. pick() therefore gets an index of at most N - 1.
        return (state_ & 0xFFFFFF) / 16777216.0;
    }
    template <typename T, size_t N>
    const T& pick(const T (&choices)[N]) {
        return choices[static_cast<size_t>(next() * N) % N];
    }

private:
    uint32_t state_;
};

struct Style {
    Rgb band;    // header and footer
    Rgb accent;  // rules and frames
    Rgb paper;   // background of the card
};

constexpr Style kStyles[7] = {
    {{22, 52, 110}, {214, 170, 46}, {250, 250, 246}},   // 0 navy and gold
    {{222, 104, 20}, {40, 40, 40}, {255, 248, 236}},    // 1 orange
    {{30, 120, 70}, {230, 200, 40}, {244, 250, 244}},   // 2 green
    {{96, 48, 140}, {200, 180, 230}, {250, 246, 252}},  // 3 purple
    {{170, 30, 40}, {240, 240, 240}, {252, 246, 246}},  // 4 red
    {{0, 118, 128}, {250, 200, 120}, {242, 250, 250}},  // 5 teal
    {{80, 86, 94}, {190, 196, 204}, {248, 248, 248}},   // 6 grey
};

const Style& StyleOf(const BadgeData& badge) {
    // A style outside the table takes the nearest end: -1 gives navy and gold, 9 gives grey.
    return kStyles[std::clamp(badge.templateStyle, 0, 6)];
}

constexpr Rgb kInk{24, 24, 28};
constexpr Rgb kSoftInk{88, 92, 100};
constexpr Rgb kWhite{255, 255, 255};

std::string Upper(std::string text) {
    // Only ASCII letters change. Bytes of 128 and above pass through, whatever the locale.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string FullName(const BadgeData& badge) {
    if (badge.firstName.empty()) return badge.lastName;
    if (badge.lastName.empty()) return badge.firstName;
    return badge.firstName + " " + badge.lastName;
}

// Text shrunk to fit a width, never below scale 2, then cut if still too long.
void FittedText(Canvas& canvas, int x, int y, int width, const std::string& text, int maxScale,
                Rgb colour) {
    int scale = Canvas::fitScale(text, width, 2, maxScale);
    std::string shown = text;
    while (!shown.empty() && Canvas::textWidth(shown, scale) > width) shown.pop_back();
    canvas.text(x, y, shown, scale, colour);
}

// A labelled line: a small grey caption above its value.
int LabelledField(Canvas& canvas, int x, int y, int width, const char* label,
                  const std::string& value) {
    canvas.text(x, y, label, 2, kSoftInk);
    FittedText(canvas, x, y + 20, width, value.empty() ? "-" : value, 4, kInk);
    // The top of the next field: 20 pixels for the caption, the height of a value at the largest
    // scale, and a gap of 18. A value shrunk to fit takes the same room, so the rows below do not
    // move.
    return y + 20 + Canvas::textHeight(4) + 18;
}

void PhotoPlaceholder(Canvas& canvas, int x, int y, int w, int h) {
    canvas.fillRect(x, y, w, h, {226, 228, 232});
    const char* label = "NO PHOTO";
    int width = Canvas::textWidth(label, 3);
    canvas.text(x + (w - width) / 2, y + h / 2 - 10, label, 3, kSoftInk);
}

// Bars derived from the key's characters: a printed key that looks scannable.
void KeyBars(Canvas& canvas, int x, int y, int height, const std::string& key) {
    // The cursor moves on for gaps as well as bars, and one unit is 3 pixels wide. The opening
    // pattern takes 5 units, or 15 pixels.
    int cursor = x;
    auto bar = [&](int units, bool ink) {
        if (ink) canvas.fillRect(cursor, y, units * 3, height, kInk);
        cursor += units * 3;
    };
    bar(2, true), bar(1, false), bar(1, true), bar(1, false);
    for (unsigned char c : key) {
        // Seven bits are drawn, the highest first: a 1 is a bar of two units, a 0 a bar of one,
        // each followed by a gap. 'A' is 1000001, so its bars take 9 units and its gaps 7; with
        // the extra gap after the character that makes 17 units, or 51 pixels. Bit 7 is not drawn.
        for (int bit = 6; bit >= 0; --bit) {
            bar((c >> bit) & 1 ? 2 : 1, true);
            bar(1, false);
        }
        bar(1, false);
    }
    bar(1, true), bar(1, false), bar(2, true);
}

}  // namespace

Canvas DrawBadgeFront(const BadgeData& badge) {
    const Style& style = StyleOf(badge);
    Canvas card(kBadgeWidth, kBadgeHeight, style.paper);

    // Header band: the company on the left, the template's name on the right.
    card.fillRect(0, 0, kBadgeWidth, 120, style.band);
    card.fillRect(0, 120, kBadgeWidth, 8, style.accent);
    FittedText(card, 36, 38, 560, Upper(badge.company), 6, kWhite);
    std::string kind = Upper(badge.templateName);
    // The scale is needed before the text is placed, because the right edge is fixed 36 pixels
    // from the card's edge and the start is found by subtracting the width.
    int kindScale = Canvas::fitScale(kind, 330, 3, 7);
    card.text(kBadgeWidth - 36 - Canvas::textWidth(kind, kindScale),
              60 - Canvas::textHeight(kindScale) / 2, kind, kindScale, style.accent);

    // Photo on the left, framed.
    const int photoX = 40, photoY = 160, photoW = 280, photoH = 350;
    // The frame is a filled rectangle 6 pixels larger on each side; the photo or the placeholder
    // then covers its middle.
    card.fillRect(photoX - 6, photoY - 6, photoW + 12, photoH + 12, style.accent);
    if (badge.hasPhoto)
        card.blit(DrawPhoto(badge, 1, photoW, photoH), photoX, photoY);
    else
        PhotoPlaceholder(card, photoX, photoY, photoW, photoH);

    // Name and fields on the right.
    const int textX = 360, textW = kBadgeWidth - textX - 36;
    std::string name = FullName(badge);
    int nameScale = Canvas::fitScale(name, textW, 3, 8);
    // A long name reads better as first name above last name.
    int twoLineScale = std::min(Canvas::fitScale(badge.firstName, textW, 3, 5),
                                Canvas::fitScale(badge.lastName, textW, 3, 5));
    // The name is split only when one line would be small and two lines are really larger. If the
    // full name fits at 3 and both parts at 5, two lines at 5 are drawn; if both ways give 3, it
    // stays on one line. Taking the smaller scale of the two parts keeps the lines alike.
    if (!badge.firstName.empty() && nameScale < 5 && twoLineScale > nameScale) {
        FittedText(card, textX, 158, textW, badge.firstName, twoLineScale, kInk);
        FittedText(card, textX, 158 + Canvas::textHeight(twoLineScale) + 12, textW, badge.lastName,
                   twoLineScale, kInk);
    } else {
        // Centred on y = 200, so a small name does not hang at the top of the space above the rule
        // at 250.
        FittedText(card, textX, 200 - Canvas::textHeight(nameScale) / 2, textW, name, nameScale,
                   kInk);
    }
    card.fillRect(textX, 250, textW, 4, style.accent);
    int y = 274;
    y = LabelledField(card, textX, y, textW, "TITLE", badge.title);
    y = LabelledField(card, textX, y, textW, "DEPARTMENT", badge.department);
    // Two columns with 20 pixels between them. Both fields get the same y, so the position
    // returned by the first is not used.
    int half = (textW - 20) / 2;
    LabelledField(card, textX, y, half, "EMPLOYEE NO.", badge.employeeNumber);
    LabelledField(card, textX + half + 20, y, half, "EXPIRES", badge.expires);

    if (badge.expired) {
        // A red stamp across the photo's corner.
        const char* stamp = "EXPIRED";
        int width = Canvas::textWidth(stamp, 5);
        // Drawn after the photo so that it lies on top. The box is 24 pixels wider than the text,
        // which starts 12 pixels in, and it ends 14 pixels above the photo's lower edge.
        card.fillRect(photoX + 10, photoY + photoH - 70, width + 24, 56, {196, 28, 36});
        card.text(photoX + 22, photoY + photoH - 60, stamp, 5, kWhite);
    }

    // Footer band with the record's key.
    card.fillRect(0, kBadgeHeight - 70, kBadgeWidth, 70, style.band);
    std::string key = "ID " + badge.datakey;
    card.text(36, kBadgeHeight - 35 - Canvas::textHeight(3) / 2, key, 3, kWhite);
    return card;
}

Canvas DrawBadgeBack(const BadgeData& badge) {
    const Style& style = StyleOf(badge);
    Canvas card(kBadgeWidth, kBadgeHeight, kWhite);
    card.fillRect(0, 0, kBadgeWidth, 24, style.band);
    card.fillRect(0, kBadgeHeight - 24, kBadgeWidth, 24, style.band);

    card.text(40, 60, "IF FOUND, PLEASE RETURN TO", 3, kSoftInk);
    // The width leaves room for the photo: the text ends 220 pixels from the right edge, and the
    // photo's frame begins 186 from it.
    FittedText(card, 40, 96, kBadgeWidth - 80 - 180, badge.company, 5, kInk);
    card.text(40, 160, "This badge remains the property of the issuer.", 2, kSoftInk);
    card.text(40, 184, "Wear it visibly at all times on site.", 2, kSoftInk);
    card.text(40, 208,
              "Valid until " + (badge.expires.empty() ? "further notice" : badge.expires) + ".", 2,
              kSoftInk);

    // Signature strip.
    card.text(40, 262, "HOLDER'S SIGNATURE", 2, kSoftInk);
    card.fillRect(40, 284, 520, 160, {246, 246, 240});
    card.frameRect(40, 284, 520, 160, 2, style.accent);
    if (badge.hasSignature) {
        // The sheet is 480 by 140, which leaves margins of 20 and 10 pixels inside the strip of
        // 520 by 160. A change of either size must keep the two in step.
        Canvas signature = DrawSignature(badge);
        for (int yy = 0; yy < signature.height(); ++yy)
            for (int xx = 0; xx < signature.width(); ++xx)
                if (signature.at(xx, yy).r < 128) card.set(60 + xx, 294 + yy, {20, 30, 90});
    }

    // The key as bars and text.
    KeyBars(card, 40, 480, 80, badge.datakey);
    card.text(40, 572, badge.datakey, 3, kInk);

    // A small photo, top right.
    if (badge.hasPhoto) {
        // The frame shows 3 pixels around a photo of 140 by 175. That is the front's photo at half
        // size: the same index and the same proportions give the same portrait.
        card.fillRect(kBadgeWidth - 40 - 146, 56, 146, 181, style.accent);
        card.blit(DrawPhoto(badge, 1, 140, 175), kBadgeWidth - 40 - 143, 59);
    }
    return card;
}

Canvas DrawPhoto(const BadgeData& badge, int index, int width, int height) {
    // The person stays the same for every photo of the record; the backdrop
    // and lighting change with the photo number and with each new capture.
    Dice person(Seed(badge.datakey));
    // The two factors keep index and take apart: photo 1 of take 2 adds up to 217377, photo 2 of
    // take 1 to 120567.
    Dice take(Seed(badge.datakey, static_cast<uint32_t>(index * 7919 + badge.photoTake * 104729)));

    static constexpr Rgb kSkins[] = {{241, 204, 176}, {224, 172, 130}, {198, 140, 98},
                                     {160, 106, 70},  {116, 74, 48},   {250, 220, 196}};
    static constexpr Rgb kHair[] = {{40, 28, 20},    {90, 60, 30},    {20, 20, 24}, {170, 120, 60},
                                    {120, 120, 124}, {200, 170, 110}, {70, 40, 30}};
    static constexpr Rgb kShirts[] = {{40, 70, 130}, {120, 30, 40},   {50, 50, 56},
                                      {30, 100, 80}, {200, 200, 206}, {90, 60, 120}};
    // The draws from person must keep their number and order. One more draw up here would change
    // the face of every record.
    Rgb skin = person.pick(kSkins);
    Rgb hair = person.pick(kHair);
    Rgb shirt = person.pick(kShirts);
    double hairVolume = 0.9 + person.next() * 0.35;
    double faceWidth = 0.19 + person.next() * 0.05;

    auto pastel = [&take]() {
        // Braces evaluate from left to right, so red, green and blue take their draws in a fixed
        // order. Red and green lie in 150..239 and blue in 160..249.
        return Rgb{static_cast<uint8_t>(150 + take.next() * 90),
                   static_cast<uint8_t>(150 + take.next() * 90),
                   static_cast<uint8_t>(160 + take.next() * 90)};
    };
    Rgb top = pastel();
    Rgb bottom{static_cast<uint8_t>(top.r * 0.7), static_cast<uint8_t>(top.g * 0.7),
               static_cast<uint8_t>(top.b * 0.7)};

    Canvas photo(width, height, top);
    photo.verticalGradient(0, 0, width, height, top, bottom);
    double w = width, h = height;
    // The head moves sideways by at most 3% of the width, 8.4 pixels in a photo 280 wide.
    double cx = w / 2 + (take.next() - 0.5) * w * 0.06;
    double cy = h * 0.42;
    // The features below are placed in multiples of rx and ry, so the face keeps its shape at any
    // size. At 280 by 350, rx is between 53.2 and 67.2 and ry is 70.
    double rx = w * faceWidth, ry = h * 0.2;

    // The centre lies below the lower edge, so only the upper arc shows: at height 350 it is at
    // 357 and the shoulders begin at 238.
    photo.fillEllipse(cx, h * 1.02, w * 0.52, h * 0.34, shirt);  // shoulders
    photo.fillRect(static_cast<int>(cx - rx * 0.45), static_cast<int>(cy + ry * 0.6),
                   static_cast<int>(rx * 0.9), static_cast<int>(h * 0.2), skin);  // neck
    // Drawn before the face, which leaves a rim of hair. Even at the smallest hairVolume, 0.9, the
    // half width is 1.008 rx, so the hair is never narrower than the face.
    photo.fillEllipse(cx, cy - ry * 0.22, rx * 1.12 * hairVolume, ry * 0.95, hair);
    photo.fillEllipse(cx, cy + ry * 0.08, rx, ry * 0.92, skin);                   // face
    photo.fillEllipse(cx - rx * 1.0, cy + ry * 0.05, rx * 0.14, ry * 0.2, skin);  // ears
    photo.fillEllipse(cx + rx * 1.0, cy + ry * 0.05, rx * 0.14, ry * 0.2, skin);
    photo.fillEllipse(cx, cy - ry * 0.62, rx * 0.95, ry * 0.3, hair);  // fringe
    Rgb eye{36, 30, 30};
    photo.fillEllipse(cx - rx * 0.38, cy - ry * 0.02, rx * 0.13, ry * 0.07, kWhite);
    photo.fillEllipse(cx + rx * 0.38, cy - ry * 0.02, rx * 0.13, ry * 0.07, kWhite);
    photo.fillEllipse(cx - rx * 0.38, cy - ry * 0.02, rx * 0.07, ry * 0.065, eye);
    photo.fillEllipse(cx + rx * 0.38, cy - ry * 0.02, rx * 0.07, ry * 0.065, eye);
    Rgb brow{static_cast<uint8_t>(hair.r * 0.8), static_cast<uint8_t>(hair.g * 0.8),
             static_cast<uint8_t>(hair.b * 0.8)};
    // The + 1 keeps the brows visible in small photos, where ry * 0.025 alone is under a pixel:
    // 0.875 at height 175.
    photo.line(cx - rx * 0.55, cy - ry * 0.2, cx - rx * 0.2, cy - ry * 0.24, ry * 0.025 + 1, brow);
    photo.line(cx + rx * 0.2, cy - ry * 0.24, cx + rx * 0.55, cy - ry * 0.2, ry * 0.025 + 1, brow);
    Rgb shade{static_cast<uint8_t>(skin.r * 0.82), static_cast<uint8_t>(skin.g * 0.82),
              static_cast<uint8_t>(skin.b * 0.82)};
    photo.line(cx, cy + ry * 0.05, cx - rx * 0.06, cy + ry * 0.32, ry * 0.02 + 1, shade);  // nose
    photo.line(cx - rx * 0.3, cy + ry * 0.55, cx + rx * 0.3, cy + ry * 0.55, ry * 0.03 + 1,
               {150, 60, 60});  // mouth
    return photo;
}

Canvas DrawSignature(const BadgeData& badge) {
    std::string text = badge.firstName.empty()
                           ? badge.lastName
                           : badge.firstName.substr(0, 1) + ". " + badge.lastName;
    // Only a record without either name gets here; it signs with its key.
    if (text.empty()) text = badge.datakey;
    Dice hand(Seed(badge.datakey, 17));
    const int width = 480, height = 140;
    Canvas sheet(width, height, kWhite);

    // Write the letters as pen strokes: join each inked font pixel to its inked
    // neighbours, slanted and with a slight waver per letter.
    double slant = 0.35 + hand.next() * 0.15;
    // The width of the text at scale 1: 5.52 pixels for each letter, plus the overhang of the
    // slant. Ten letters at slant 0.4 take 58, and 410 / 58 gives scale 7.
    double perScale = static_cast<double>(text.size()) * kCellWidth * 0.92 + kGlyphHeight * slant;
    int scale = std::clamp(static_cast<int>((width - 70) / perScale), 3, 11);
    double pen = scale * 0.45;
    // The 18 pixels are room for the flourish, so letters and flourish are centred together. At
    // scale 7 that is 67 of 140 pixels, and baseY is 36.5.
    double baseX = 24, baseY = (height - (kGlyphHeight * scale + 18)) / 2.0;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = Glyph(static_cast<unsigned char>(text[i]));
        // Drawn once for each letter, so a letter moves up or down as a whole, by at most 0.6 of
        // the scale.
        double waver = std::sin(static_cast<double>(i) * 1.7 + hand.next()) * scale * 0.6;
        auto point = [&](int gx, int gy) {
            double x = baseX + (static_cast<double>(i) * kCellWidth + gx) * scale * 0.92;
            double y = baseY + gy * scale + waver;
            // Higher rows move further right, which makes the slant: at scale 7 and slant 0.4 the
            // top row moves 19.6 pixels and the bottom row 2.8.
            return std::pair<double, double>{x + (kGlyphHeight - gy) * scale * slant, y};
        };
        auto inked = [rows](int gx, int gy) {
            // The range is tested before rows is read, because a neighbour of an edge pixel can
            // lie outside the glyph.
            return gx >= 0 && gx < kGlyphWidth && gy >= 0 && gy < kGlyphHeight &&
                   (rows[gy] & (0x10 >> gx)) != 0;
        };
        for (int gy = 0; gy < kGlyphHeight; ++gy)
            for (int gx = 0; gx < kGlyphWidth; ++gx) {
                if (!inked(gx, gy)) continue;
                auto [x0, y0] = point(gx, gy);
                // The dot makes a pixel without neighbours visible, such as a lone point.
                sheet.fillEllipse(x0, y0, pen, pen, kInk);
                // Right, below and the two lower diagonals are enough: the other four directions
                // are drawn from the pixel at the other end.
                static constexpr int kNeighbours[4][2] = {{1, 0}, {0, 1}, {1, 1}, {-1, 1}};
                for (const auto& d : kNeighbours)
                    if (inked(gx + d[0], gy + d[1])) {
                        auto [x1, y1] = point(gx + d[0], gy + d[1]);
                        sheet.line(x0, y0, x1, y1, pen, kInk);
                    }
            }
    }
    // A flourish under the name.
    double endX =
        std::min<double>(width - 20, baseX + text.size() * kCellWidth * scale * 0.92 + 40);
    double lastX = baseX, lastY = baseY + kGlyphHeight * scale + 12;
    for (double x = baseX; x <= endX; x += 4) {
        // t runs from 0 towards 1 along the line. The sine makes one and a half half-waves and the
        // last term lifts the line, so at t = 1 it would be 6 + 10 = 16 pixels above its start.
        double t = (x - baseX) / std::max(1.0, endX - baseX);
        double y = baseY + kGlyphHeight * scale + 12 + std::sin(t * kPi * 1.5) * 6 - t * 10;
        sheet.line(lastX, lastY, x, y, 1.6, kInk);
        lastX = x, lastY = y;
    }
    return sheet;
}

Canvas DrawFingerprint(const BadgeData& badge) {
    Dice finger(Seed(badge.datakey, 31));
    const int width = 256, height = 320;
    Canvas print(width, height, kWhite);
    const double cx = width / 2.0, cy = height * 0.55;
    const double rx = width * 0.42, ry = height * 0.44;
    const double coreX = cx + (finger.next() - 0.5) * 30,
                 coreY = cy - 10 + (finger.next() - 0.5) * 30;
    const double phase1 = finger.next() * 2 * kPi, phase2 = finger.next() * 2 * kPi;
    const double period = 8.5 + finger.next() * 1.5;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double ex = (x - cx) / rx, ey = (y - cy) / ry;
            double edge = ex * ex + ey * ey;
            // Outside the ellipse the sheet stays white.
            if (edge >= 1.0) continue;
            // The factor 0.8 makes the rings taller than wide: 50 pixels down count as much as 40
            // across.
            double dx = x - coreX, dy = (y - coreY) * 0.8;
            double r = std::hypot(dx, dy);
            // The angle jumps from pi to -pi on the left of the core. The warp uses whole
            // multiples of it, 2 and 3, so the sines meet there and no seam shows.
            double angle = std::atan2(dy, dx);
            // Ridges circle the core, pulled into a loop by the angular terms.
            double warp = 5.0 * std::sin(angle * 2 + phase1) + 2.5 * std::sin(angle * 3 + phase2) +
                          0.06 * (y - coreY);
            // 1 in the middle of a ridge and 0 between ridges, with one ridge every 8.5 to 10
            // pixels before the warp.
            double ridge = 0.5 + 0.5 * std::cos(2 * kPi * (r + warp) / period);
            // Full strength up to edge = 5/6, then falling to 0 at the rim; at 0.95 it is 0.3.
            double fade = std::min(1.0, (1.0 - edge) * 6.0);  // ridges thin out at the rim
            // The power thins the ridges: a ridge of 0.5 counts as about 0.38 and gives grey 174
            // at full strength. The darkest grey is 40.
            int grey = 255 - static_cast<int>(std::pow(ridge, 1.4) * 215 * fade);
            uint8_t g = static_cast<uint8_t>(std::clamp(grey, 0, 255));
            print.set(x, y, {g, g, g});
        }
    return print;
}

}  // namespace vlx::sim
