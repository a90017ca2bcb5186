// Turns a built web UI folder into the C++ source of an embedded asset table.
//
//     qx_asset_pack --dist <folder> --name <ns::function> --header <out.hpp> --source <out.cpp>
//
// Every regular file below <folder> becomes one entry keyed "/" + its relative path
// (forward slashes), compressed into one raw brotli stream. The script modules (.js,
// .mjs) give the global list of content-security-policy hashes; the inline scripts of
// each HTML page give that page's list. The outputs are rewritten only when their text
// changes, so an unchanged UI build recompiles nothing.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "qx/kit/asset_table.hpp"
#include "qx/kit/html_scripts.hpp"

namespace fs = std::filesystem;

namespace {

struct Args {
    fs::path dist, header, source;
    std::string name;
    int quality = BROTLI_MAX_QUALITY;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "qx_asset_pack: %s\n", message.c_str());
    std::exit(1);
}

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--dist") a.dist = value;
        else if (flag == "--name") a.name = value;
        else if (flag == "--header") a.header = value;
        else if (flag == "--source") a.source = value;
        else if (flag == "--quality") a.quality = std::stoi(value);
        else fail(fmt::format("unknown option {}", flag));
    }
    if (a.dist.empty() || a.name.empty() || a.header.empty() || a.source.empty()) {
        fail("usage: --dist <folder> --name <ns::function> --header <out.hpp> --source <out.cpp>");
    }
    return a;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail(fmt::format("cannot read {}", p.string()));
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_if_changed(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_file(p) == text) return;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail(fmt::format("cannot write {}", p.string()));
}

std::string compress(const std::string& bytes, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// A C++ string literal holding any bytes, as octal escapes where needed.
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

void write_bytes(std::ostringstream& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
        if (i % 32 == 31) out << '\n';
    }
}

std::pair<std::string, std::string> split_name(const std::string& qualified) {
    auto pos = qualified.rfind("::");
    if (pos == std::string::npos) fail("--name must be namespace-qualified (ns::function)");
    return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    if (!fs::is_directory(args.dist)) fail(fmt::format("{} is not a folder", args.dist.string()));

    std::map<std::string, std::string> files;  // key -> plain bytes, sorted by key
    for (const auto& entry : fs::recursive_directory_iterator(args.dist)) {
        if (!entry.is_regular_file()) continue;
        auto rel = fs::relative(entry.path(), args.dist).generic_string();
        files.emplace("/" + rel, read_file(entry.path()));
    }
    if (!files.contains("/index.html")) fail(fmt::format("{} has no index.html", args.dist.string()));

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const auto& [key, bytes] : files) {
        if (key.ends_with(".js") || key.ends_with(".mjs")) global_hashes.push_back(qx::kit::csp_script_hash(bytes));
        if (key.ends_with(".html")) {
            auto& list = page_hashes[key];
            for (auto script : qx::kit::inline_scripts(bytes)) list.push_back(qx::kit::csp_script_hash(script));
        }
    }
    std::ranges::sort(global_hashes);

    auto [ns, fn] = split_name(args.name);
    std::string header = fmt::format(
        "// Generated by qx_asset_pack from the built web UI; do not edit.\n"
        "#pragma once\n#include \"qx/kit/asset_table.hpp\"\n"
        "namespace {} {{\n// The embedded asset table.\n[[nodiscard]] qx::kit::AssetTable {}();\n}}\n",
        ns, fn);

    std::ostringstream src;
    src << "// Generated by qx_asset_pack from the built web UI; do not edit.\n"
        << "#include \"" << args.header.filename().string() << "\"\n#include <cstdint>\n"
        << "namespace {\n";
    std::size_t index = 0;
    for (const auto& [key, bytes] : files) {
        src << "constexpr std::uint8_t k_asset_" << index++ << "[] = {\n";
        write_bytes(src, compress(bytes, args.quality));
        src << "};\n";
    }
    src << "constexpr qx::kit::EmbeddedAsset k_assets[] = {\n";
    index = 0;
    for (const auto& [key, bytes] : files) {
        src << "    {" << cpp_literal(key) << ", k_asset_" << index << "},\n";
        ++index;
    }
    src << "};\n";
    src << "constexpr std::string_view k_global[] = {\n";
    for (const auto& h : global_hashes) src << "    " << cpp_literal(h) << ",\n";
    src << "    \"\"};\n";  // keeps the array non-empty; the span below leaves it out
    index = 0;
    for (const auto& [page, hashes] : page_hashes) {
        src << "constexpr std::string_view k_page_" << index++ << "[] = {";
        for (const auto& h : hashes) src << cpp_literal(h) << ", ";
        src << "\"\"};\n";
    }
    src << "constexpr qx::kit::PageScriptHashes k_pages[] = {\n";
    index = 0;
    for (const auto& [page, hashes] : page_hashes) {
        src << "    {" << cpp_literal(page) << ", {k_page_" << index++ << ", " << hashes.size() << "}},\n";
    }
    src << "};\n}  // namespace\n";
    src << "namespace " << ns << " {\nqx::kit::AssetTable " << fn << "() {\n"
        << "    return qx::kit::AssetTable({k_assets, {k_global, " << global_hashes.size() << "}, k_pages});\n"
        << "}\n}\n";

    write_if_changed(args.header, header);
    write_if_changed(args.source, src.str());
    return 0;
}
