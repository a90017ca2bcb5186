/*
 * Turns a stored meeting into a Markdown document, turns its title into a usable file name, finds
 * the folder for downloads and writes the document there under a name not yet taken. The steps are
 * independent functions: the caller passes the text, stem and folder from one to the next.
 * Environment variables reach the folder search through a lookup function, which process_env can
 * serve. Failures come back as "store.io" errors.
 */
#include "qx/desktop/commands/meeting_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qx/file_stream.hpp"
#include "qx/model/language.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace {

// Counted in Unicode scalars, while kStemBytes counts UTF-8 bytes; whichever limit is reached
// first ends the stem.
constexpr std::size_t kStemChars = 120;
// 255 bytes per name, less the longest suffix " (999).md".
constexpr std::size_t kStemBytes = 246;
// Three digits at most, which the byte count of the longest suffix relies on: a larger limit needs
// a smaller kStemBytes.
constexpr int kMaxExportNumber = 999;

AppError io_error(std::string message) { return AppError{"store.io", std::move(message)}; }

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::string_view code_of(Language language) { return language_code(language).value_or(""); }

std::string speaker_label(const Segment& segment) {
    if (segment.stream == Channel::Me) return "我";
    if (!segment.speaker) return "对方";
    return segment.speaker->label.value_or(segment.speaker->id);
}

// Control characters (0 to 31, 127 to 159) and punctuation with a meaning in paths; the slash and
// backslash are among them, so a title cannot name a subfolder.
bool replaced_in_name(char32_t c) {
    if (c <= 31 || (c >= 127 && c <= 159)) return true;
    return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// One character of the title: its bytes and whether it is white space.
struct Char {
    // Points into the converted title or at a literal space, so the title text must outlive it.
    std::string_view bytes;
    bool space = false;
};

void strip_dots_and_spaces_end(std::vector<std::string_view>& chars) {
    while (!chars.empty() && (chars.back() == "." || chars.back() == " ")) chars.pop_back();
}

}  // namespace

std::string render_meeting_markdown(const store::MeetingDetail& detail, const std::vector<Segment>& segments) {
    const store::MeetingListItem& meeting = detail.summary;
    std::string out = fmt::format("# {}\n\n", meeting.title);
    // Whole minutes, rounded down: 119999 ms is shown as 1.
    out += fmt::format("- {} · {} 分钟 · {} ⇄ {}\n\n", meeting.app_name, meeting.duration_ms / 60000,
                       code_of(meeting.languages.mine), code_of(meeting.languages.theirs));
    // A meeting without a recap gets neither heading, and a recap without action items gets no
    // heading for them.
    if (detail.recap) {
        out += "## 摘要\n\n";
        for (const auto& bullet : detail.recap->bullets) out += fmt::format("- {}\n", bullet);
        if (!detail.recap->action_items.empty()) {
            out += "\n## 待办\n\n";
            for (const auto& item : detail.recap->action_items) {
                out += fmt::format("- [{}] {}{}{}\n", item.done ? "x" : " ",
                                   item.owner ? fmt::format("**{}**：", *item.owner) : std::string(), item.text,
                                   item.due ? fmt::format("（{}）", *item.due) : std::string());
            }
        }
        out += "\n";
    }
    out += "## 完整记录\n\n";
    for (const auto& segment : segments) {
        // Segments that are not final yet are left out of the transcript.
        if (segment.stability != Stability::Final) continue;
        // The two spaces before a line break are Markdown's hard break, keeping label, source and
        // translation on separate lines. Minutes are not split into hours: 3725000 ms gives 62:05.
        // The polished translation is preferred when there is one.
        out += fmt::format("**{:02}:{:02} {}**  \n{}  \n{}\n\n", segment.start_ms / 60000,
                           (segment.start_ms / 1000) % 60, speaker_label(segment), segment.source_text,
                           segment.polished_target.value_or(segment.target_text));
    }
    return out;
}

// For example "Q3: plan/review " becomes "Q3 plan review": the colon and the slash turn into
// spaces, the colon's space merges with the one after it, and the last space is never written.
std::string export_file_stem(std::string_view title) {
    const std::string text = unicode::to_well_formed(title);
    // Characters, with forbidden ones already turned into spaces.
    std::vector<Char> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = unicode::next_scalar(text, pos);
        if (replaced_in_name(c)) {
            chars.push_back({" ", true});
        } else {
            chars.push_back({std::string_view(text).substr(start, pos - start), unicode::is_white_space(c)});
        }
    }
    // Runs of white space become one space, none at either end.
    std::vector<std::string_view> joined;
    bool pending_space = false;
    for (const Char& c : chars) {
        if (c.space) {
            // Only remembered here and written before the next visible character, so white space
            // at either end leaves nothing behind.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.emplace_back(" ");
        pending_space = false;
        joined.push_back(c.bytes);
    }
    // Dots and spaces are skipped together, since a dot may be followed by a space: ". .a" gives
    // "a". The stem thus never starts with a dot, which would hide the file.
    std::size_t first = 0;
    while (first < joined.size() && (joined[first] == "." || joined[first] == " ")) ++first;
    std::vector<std::string_view> kept;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < joined.size() && kept.size() < kStemChars; ++i) {
        // Stops before a character that would not fit, so no UTF-8 sequence is cut. With
        // three-byte characters this happens after 82 of them (246 bytes), well before the limit
        // of 120.
        if (bytes + joined[i].size() > kStemBytes) break;
        bytes += joined[i].size();
        kept.push_back(joined[i]);
    }
    // Needed after the cut as well, which may have ended right behind a space or a dot.
    strip_dots_and_spaces_end(kept);
    // A title of nothing but dots, spaces and forbidden characters still needs a name.
    if (kept.empty()) return "meeting";
    std::string stem;
    for (auto piece : kept) stem += piece;
    return stem;
}

// A variable that is set but empty comes back as an empty string, not as nullopt; downloads_folder
// treats both alike through non_empty.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

// XDG_DOWNLOAD_DIR="..." of a user-dirs file: an absolute path or one under "$HOME/".
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& file,
                                                        const std::optional<std::string>& home) {
    qx::InputFile in(file);
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        // The length check rejects a line that ends at the opening quote, which would otherwise
        // pass as the closing one and make the length below wrap around.
        if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
        const std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        // With home "/home/u", "$HOME/dl" gives "/home/u/dl". A later matching line replaces an
        // earlier one, and a value that is neither form is skipped.
        if (value.starts_with("$HOME/") && home) {
            found = std::filesystem::path(*home) / value.substr(6);
        } else if (value.starts_with('/')) {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

// Tries the variable itself, then the user-dirs file, then "Downloads" in the home folder.
// Relative values of the two XDG variables are ignored. An unknown home is an error only once the
// earlier sources gave nothing.
std::expected<std::filesystem::path, AppError> downloads_folder(const EnvLookup& env) {
    if (auto dir = non_empty(env("XDG_DOWNLOAD_DIR")); dir && dir->starts_with('/')) return std::filesystem::path(*dir);
    const auto home = non_empty(env("HOME"));
    std::optional<std::filesystem::path> config;
    if (auto xdg = non_empty(env("XDG_CONFIG_HOME")); xdg && xdg->starts_with('/')) {
        config = std::filesystem::path(*xdg);
    } else if (home) {
        config = std::filesystem::path(*home) / ".config";
    }
    if (config) {
        if (auto dir = user_dirs_download(*config / "user-dirs.dirs", home)) return *dir;
    }
    if (!home) return std::unexpected(io_error("home folder unknown"));
    return std::filesystem::path(*home) / "Downloads";
}

std::expected<std::filesystem::path, AppError> write_export_file(const std::filesystem::path& folder,
                                                                std::string_view stem, std::string_view document) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec.message()));

    std::filesystem::path path;
    int fd = -1;
    for (int n = 1; n <= kMaxExportNumber && fd < 0; ++n) {
        path = folder / (n == 1 ? fmt::format("{}.md", stem) : fmt::format("{} ({}).md", stem, n));
        // O_EXCL makes the test for a free name and the creation one step, so an existing file is
        // never overwritten, even when two exports run at once.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name moves on to the next number ("a.md", "a (2).md", "a (3).md"); another
        // failure would most likely repeat for each of them.
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno_text()));
    }
    if (fd < 0) return std::unexpected(io_error("too many exports with this name"));

    std::size_t written = 0;
    // A write may take just part of the data, so it goes on from what was accepted; an interrupted
    // one is tried again.
    while (written < document.size()) {
        const ssize_t n = ::write(fd, document.data() + written, document.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string text = n < 0 ? errno_text() : "short write";
            ::close(fd);
            return std::unexpected(io_error(text));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(io_error(errno_text()));
    return path;
}

}  // namespace qx::desktop
