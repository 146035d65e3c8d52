// The window's font set: the five carried fonts loaded from memory into
// FreeType, or the system's sans-serif faces when they cannot be used.

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <array>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log_sink.hpp"
#include "platform/draw.hpp"
#include "platform/linux/draw_cairo.hpp"
#include "platform/rcdata.hpp"

namespace orbel::platform {
namespace {

// Slots 0 to 4 are the proportional faces; a font index of 5 or more selects the monospaced face.
constexpr std::size_t kFamilyCount = 5;

// The resource is the name handed to the lookup, and the family must equal the name FreeType reads
// from the font itself, or the whole carried set is rejected.
struct CarriedFont {
  const char* resource;
  const char* family;
};

constexpr std::array<CarriedFont, kFamilyCount> kCarriedFonts{{
    {"FONT_DISPLAY_600", "Pelora Display"},
    {"FONT_TEXT_400", "Pelora Text 400"},
    {"FONT_TEXT_500", "Pelora Text 500"},
    {"FONT_TEXT_600", "Pelora Text 600"},
    {"FONT_TEXT_650", "Pelora Text 650"},
}};

constexpr const char* kFallbackLog = "ui: the embedded fonts did not load; using Segoe UI";

// One FreeType library for the process. FreeType wants face creation and
// release serialised per library, and Cairo may release a face from whichever
// thread drops the last reference.
std::mutex& freetype_lock() {
  // Allocated and never deleted, so a face released late in process exit still finds a live mutex.
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

// Both loaders call this with freetype_lock held. A failed initialisation is remembered as null
// and not tried again, so later loads return an empty face.
FT_Library freetype_library() {
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    return lib;
  }();
  return library;
}

// Cairo identifies user data by the address of this key; its content is not used.
cairo_user_data_key_t g_face_key;

// Runs when Cairo drops the last reference to a face. It takes the non-recursive freetype_lock, so
// no Cairo face may be destroyed by a thread that already holds that lock.
void release_ft_face(void* face) {
  std::lock_guard guard(freetype_lock());
  FT_Done_Face(static_cast<FT_Face>(face));
}

// Turns font units into fractions of the em. With 2000 units per em, a usWinAscent of 1900 becomes
// 0.95. A face with no em size keeps the default ratios, which also avoids dividing by zero.
EmRatios ratios_of(FT_Face face) {
  EmRatios r;
  if (face->units_per_EM == 0) return r;
  const double em = face->units_per_EM;
  // The cell metrics the Windows side of the launcher lays out with.
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xFFFF; a table whose two Windows metrics are
  // both zero is passed over too.
  if (os2 != nullptr && os2->version != 0xFFFF && (os2->usWinAscent != 0 || os2->usWinDescent != 0)) {
    r.ascent = static_cast<float>(os2->usWinAscent / em);
    r.descent = static_cast<float>(os2->usWinDescent / em);
  } else {
    r.ascent = static_cast<float>(face->ascender / em);
    // The descender is normally negative, below the baseline, so it is negated: -500 of 2000 units
    // gives 0.25.
    r.descent = static_cast<float>(-face->descender / em);
  }
  return r;
}

// A Cairo face owning `ft`; null (and `ft` released) on failure.
cairo_font_face_t* wrap_face(FT_Face ft, bool synthesize_bold) {
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING);
  // Tying the release to the Cairo face keeps the FT_Face alive as long as Cairo needs it. If the
  // attachment fails, no callback is registered and the FT_Face has to be released by hand.
  if (cairo_font_face_set_user_data(face, &g_face_key, ft, release_ft_face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    release_ft_face(ft);
    return nullptr;
  }
  // From here the callback owns `ft`, so destroying the Cairo face is enough; a direct release as
  // well would free it twice.
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return nullptr;
  }
  if (synthesize_bold) cairo_ft_font_face_set_synthesize(face, CAIRO_FT_SYNTHESIZE_BOLD);
  return face;
}

// Holds one Cairo reference that the receiver must destroy or hand on. A null face means the load
// failed, even when ratios and family are filled in.
struct LoadedFace {
  cairo_font_face_t* face = nullptr;
  EmRatios ratios;
  std::string family;
};

// FreeType does not copy the buffer, so the bytes must stay in place until the last reference to
// the face is gone.
LoadedFace load_memory_face(std::span<const unsigned char> bytes) {
  LoadedFace out;
  FT_Face ft = nullptr;
  {
    // The lock covers the library and face creation only. It has to be free again before
    // wrap_face, whose failure path takes it through release_ft_face.
    std::lock_guard guard(freetype_lock());
    FT_Library lib = freetype_library();
    if (lib == nullptr || bytes.empty()) return out;
    if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &ft) != 0) return out;
  }
  // Ratios and family are read before wrap_face, because that call may release `ft`.
  out.ratios = ratios_of(ft);
  out.family = ft->family_name != nullptr ? ft->family_name : "";
  out.face = wrap_face(ft, false);
  return out;
}

struct SystemMatch {
  std::string file;
  int index = 0;
  int weight = 0;
};

// Asks Fontconfig for the closest scalable font. The answer can differ from the request in family
// and weight, so the weight actually found is returned for the caller to judge. A negative weight
// leaves the weight out of the request.
std::optional<SystemMatch> match_system_font(const char* family, int weight) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  if (pattern == nullptr) return std::nullopt;
  if (weight >= 0) FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Fontconfig expects the configuration's substitutions and then the defaults to be applied
  // before a match.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<SystemMatch> out;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
    SystemMatch m;
    // The string belongs to the match pattern, so it is copied before that pattern is destroyed.
    m.file = reinterpret_cast<const char*>(file);
    if (FcPatternGetInteger(match, FC_INDEX, 0, &m.index) != FcResultMatch) m.index = 0;
    if (FcPatternGetInteger(match, FC_WEIGHT, 0, &m.weight) != FcResultMatch) m.weight = FC_WEIGHT_REGULAR;
    out = m;
  }
  FcPatternDestroy(match);
  return out;
}

// The counterpart of load_memory_face for a file on disk; the index picks one face within a font
// collection.
LoadedFace load_system_face(const SystemMatch& match, bool synthesize_bold) {
  LoadedFace out;
  FT_Face ft = nullptr;
  {
    std::lock_guard guard(freetype_lock());
    FT_Library lib = freetype_library();
    if (lib == nullptr) return out;
    if (FT_New_Face(lib, match.file.c_str(), match.index, &ft) != 0) return out;
  }
  out.ratios = ratios_of(ft);
  out.family = ft->family_name != nullptr ? ft->family_name : "";
  out.face = wrap_face(ft, synthesize_bold);
  return out;
}

// Hundredths of a unit, truncated: 13.5 and 13.507 both give 1350 and so share one cached font.
// The range is checked first because converting an out-of-range double to an integer is undefined.
std::int32_t size_key(float size) {
  const double scaled = static_cast<double>(size) * 100.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= static_cast<double>(INT32_MAX) || scaled <= static_cast<double>(INT32_MIN)) return INT32_MAX;
  return static_cast<std::int32_t>(scaled);
}

}  // namespace

// Owns one reference to each non-null face, the Cairo options and the sized fonts made from them.
// The cache changes without a lock, so a set must not be used by two threads at once.
struct FontSet {
  std::array<cairo_font_face_t*, kFamilyCount> families{};
  std::array<EmRatios, kFamilyCount> ratios{};
  cairo_font_face_t* monospaced = nullptr;
  EmRatios monospaced_ratios;
  bool carried = false;
  cairo_font_options_t* options = nullptr;
  // Keyed by font index and size key, as ui_font builds them. A null value records a font that
  // could not be made.
  std::unordered_map<std::uint64_t, std::unique_ptr<SizedFont>> cache;

  FontSet() {
    // Unhinted outlines and metrics: a text is as wide at 150 % as at 100 %.
    options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  }
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  ~FontSet() {
    // Sized fonts carry the set's face and options pointers, so they go before what they point to.
    cache.clear();
    for (cairo_font_face_t* f : families) {
      if (f != nullptr) cairo_font_face_destroy(f);
    }
    if (monospaced != nullptr) cairo_font_face_destroy(monospaced);
    cairo_font_options_destroy(options);
  }

  // Takes a reference of its own, so the caller still has to destroy its LoadedFace. The slot's
  // previous face is not released here; load_fallback does that itself before replacing slot 4.
  void set_family(std::size_t index, const LoadedFace& face) {
    families[index] = face.face != nullptr ? cairo_font_face_reference(face.face) : nullptr;
    ratios[index] = face.ratios;
  }
};

namespace {

// All or nothing: the set is touched only once all five fonts have loaded with the expected family
// names. One missing resource or wrong name leaves it empty for load_fallback.
bool load_carried(FontSet& set, RcdataLookup lookup) {
  std::array<LoadedFace, kFamilyCount> faces;
  bool ok = true;
  for (std::size_t i = 0; i < kFamilyCount && ok; ++i) {
    auto bytes = lookup(kCarriedFonts[i].resource);
    if (!bytes) {
      ok = false;
      break;
    }
    faces[i] = load_memory_face(*bytes);
    ok = faces[i].face != nullptr && faces[i].family == kCarriedFonts[i].family;
  }
  if (ok) {
    for (std::size_t i = 0; i < kFamilyCount; ++i) set.set_family(i, faces[i]);
  }
  // Drops the loading references. On success the set holds its own; on failure this frees the
  // faces that had loaded.
  for (LoadedFace& f : faces) {
    if (f.face != nullptr) cairo_font_face_destroy(f.face);
  }
  return ok;
}

// Fills the five slots from the system's sans-serif. Slots 1 and 2 get the regular face; slots 0,
// 3 and 4 get the strong one, or the regular one when there is none. Slots stay null if nothing
// loads.
void load_fallback(FontSet& set) {
  report_log_line(kFallbackLog);
  LoadedFace regular;
  if (auto m = match_system_font("sans-serif", FC_WEIGHT_REGULAR)) regular = load_system_face(*m, false);

  // Fontconfig answers with the nearest weight it has; only a face at least
  // semibold counts as the strong face.
  LoadedFace strong;
  if (auto m = match_system_font("sans-serif", FC_WEIGHT_SEMIBOLD); m && m->weight >= FC_WEIGHT_SEMIBOLD) {
    strong = load_system_face(*m, false);
  }
  const bool have_strong = strong.face != nullptr;
  const LoadedFace& s = have_strong ? strong : regular;
  set.set_family(0, s);
  set.set_family(1, regular);
  set.set_family(2, regular);
  set.set_family(3, s);
  set.set_family(4, s);

  if (!have_strong) {
    // The heaviest text weight is drawn bold when no semibold face exists.
    LoadedFace bold;
    if (auto m = match_system_font("sans-serif", FC_WEIGHT_BOLD)) {
      // Synthesised only when the match is lighter than bold. On a system with just a regular
      // face, slot 4 becomes that face artificially emboldened.
      bold = load_system_face(*m, m->weight < FC_WEIGHT_BOLD);
    }
    if (bold.face != nullptr) {
      // Slot 4 already holds a reference to the regular face, which would leak if it were
      // overwritten.
      if (set.families[4] != nullptr) cairo_font_face_destroy(set.families[4]);
      set.set_family(4, bold);
      cairo_font_face_destroy(bold.face);
    }
  }
  if (strong.face != nullptr) cairo_font_face_destroy(strong.face);
  if (regular.face != nullptr) cairo_font_face_destroy(regular.face);
}

void load_monospaced(FontSet& set) {
  if (auto m = match_system_font("monospace", FC_WEIGHT_REGULAR)) {
    LoadedFace mono = load_system_face(*m, false);
    if (mono.face != nullptr) {
      // The loading reference passes to the set here, so unlike the faces given to set_family it
      // is not destroyed afterwards.
      set.monospaced = mono.face;
      set.monospaced_ratios = mono.ratios;
      return;
    }
  }
  // Without a monospaced font, slot 1 stands in with a second reference, since the destructor
  // releases both.
  if (set.families[1] != nullptr) set.monospaced = cairo_font_face_reference(set.families[1]);
  set.monospaced_ratios = set.ratios[1];
}

std::optional<std::span<const unsigned char>> executable_resources(std::string_view name) {
  return load_rcdata(name);
}

}  // namespace

// A null lookup means the resources linked into the executable. The monospaced face comes last
// because it may borrow slot 1, which must be filled by then.
std::shared_ptr<FontSet> load_ui_fonts(RcdataLookup lookup) {
  auto set = std::make_shared<FontSet>();
  set->carried = load_carried(*set, lookup != nullptr ? lookup : &executable_resources);
  if (!set->carried) load_fallback(*set);
  load_monospaced(*set);
  return set;
}

const std::shared_ptr<FontSet>& thread_font_set() {
  // Each thread loads its own set on first use, so the font and glyph caches need no lock; only
  // the FreeType library is shared between threads.
  thread_local std::shared_ptr<FontSet> set = load_ui_fonts();
  return set;
}

bool uses_carried_fonts(const FontSet& fonts) { return fonts.carried; }

EmRatios font_em_ratios(FontSet& fonts, std::uint32_t font_index) {
  if (font_index < kFamilyCount) return fonts.ratios[font_index];
  return fonts.monospaced_ratios;
}

// Returns a cached font, or makes one on first use. The result is null when the face is missing,
// the size is not finite or Cairo refuses. The set owns the pointer, which stays valid while the
// cache grows because the map stores unique_ptrs.
SizedFont* ui_font(FontSet& fonts, std::uint32_t font_index, float size) {
  // The index fills the upper 32 bits and the size key the lower: font 2 at 13.5 is (2 << 32) |
  // 1350. The cast to uint32_t keeps a negative size key from sign-extending over the index.
  const std::uint64_t key =
      (static_cast<std::uint64_t>(font_index) << 32) | static_cast<std::uint32_t>(size_key(size));
  if (auto it = fonts.cache.find(key); it != fonts.cache.end()) return it->second.get();

  std::unique_ptr<SizedFont> font;
  cairo_font_face_t* face = font_index < kFamilyCount ? fonts.families[font_index] : fonts.monospaced;
  // Finite sizes below 1 are drawn at 1; NaN and infinity become 0, which skips creation below.
  const double em = std::isfinite(size) ? std::max(static_cast<double>(size), 1.0) : 0.0;
  if (face != nullptr && em > 0) {
    cairo_matrix_t font_matrix;
    cairo_matrix_init_scale(&font_matrix, em, em);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &font_matrix, &identity, fonts.options);
    if (cairo_scaled_font_status(scaled) == CAIRO_STATUS_SUCCESS) {
      font = std::make_unique<SizedFont>();
      font->face = face;
      font->scaled = scaled;
      font->options = fonts.options;
      font->size = em;
    } else {
      cairo_scaled_font_destroy(scaled);
    }
  }
  SizedFont* out = font.get();
  // A failure is stored as well, so the same request does not retry it on every call.
  fonts.cache.emplace(key, std::move(font));
  return out;
}

// Looks up a character's glyph and advance once per sized font. ASCII sits in an array guarded by
// ascii_known, other characters in a map. A character the font lacks is cached as glyph 0, the
// font's missing-glyph shape.
GlyphRun glyph_for(SizedFont& font, char32_t code_point) {
  if (code_point < 128 && font.ascii_known[code_point]) return font.ascii[code_point];
  if (code_point >= 128) {
    if (auto it = font.others.find(code_point); it != font.others.end()) return it->second;
  }
  GlyphRun run;
  // The FT_Face may be used only between this lock and its unlock. If the lock fails, the run
  // keeps its initial glyph.
  if (FT_Face face = cairo_ft_scaled_font_lock_face(font.scaled)) {
    run.glyph = FT_Get_Char_Index(face, code_point);
    cairo_ft_scaled_font_unlock_face(font.scaled);
  }
  cairo_glyph_t glyph{run.glyph, 0, 0};
  cairo_text_extents_t extents{};
  cairo_scaled_font_glyph_extents(font.scaled, &glyph, 1, &extents);
  run.advance = std::isfinite(extents.x_advance) ? extents.x_advance : 0;
  if (code_point < 128) {
    font.ascii[code_point] = run;
    font.ascii_known.set(code_point);
  } else {
    font.others.emplace(code_point, run);
  }
  return run;
}

// Passes on the same face, size and options ui_font used for the scaled font, so drawing agrees
// with the advances glyph_for measured.
void select_font(cairo_t* cr, const SizedFont& font) {
  cairo_set_font_face(cr, font.face);
  cairo_set_font_size(cr, font.size);
  cairo_set_font_options(cr, font.options);
}

}  // namespace orbel::platform
