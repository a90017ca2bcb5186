/*
 * Plays a fixed six-line meeting as a live-translation service, paced by the audio it receives
 * rather than by a clock. LiveAnswerer::on_page turns the granule position of an incoming Ogg page
 * into milliseconds and, once the next line is due, has line_events build the JSON messages for
 * one line, from speech start to response end. Each line pairs the same script index in the source
 * and the target language and carries tones from speech_pcm as its audio. The state between pages
 * is the next due time and the count of lines given, so pages have to be passed in stream order.
 */
#include "qx/devserver/live_script.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/base64.hpp"
#include "qx/json.hpp"

namespace qx::devserver {
namespace {

// Opus granule positions count 48 kHz samples.
constexpr std::uint64_t kGranulePerMs = 48;
// An Ogg page whose packets all continue on the next page carries this granule.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};
// Translated speech: 24 kHz mono, sent in deltas of 100 ms.
constexpr int kSpeechRate = 24000;
// 2400 samples, which are 4800 bytes of 16-bit PCM.
constexpr std::size_t kDeltaSamples = kSpeechRate / 10;
// 3600 samples, or 150 ms for one word.
constexpr std::size_t kWordSamples = kSpeechRate * 15 / 100;

struct Translation {
    // Must be a lower-case primary subtag, because script_line compares it with the output of
    // primary_subtag.
    std::string_view language;
    // An index stands for the same sentence in every entry; line_events relies on this to pair
    // what was heard with its translation.
    std::array<std::string_view, 6> lines;
};

// The meeting every session hears, in each language it is written in (English first:
// the fallback).
constexpr std::array<Translation, 10> kScript{{
    {"en",
     {"Good morning, everyone, thanks for joining.", "Let's start with the release schedule.",
      "The beta is ready for testing on Friday.", "Could you share the latest numbers?",
      "Sign-ups grew by twelve percent last month.", "Great, let's meet again next week."}},
    {"zh",
     {"大家早上好，感谢各位参加。", "我们先从发布计划开始。", "测试版周五就可以开始测试了。",
      "你能分享一下最新的数据吗？", "上个月注册人数增长了百分之十二。", "很好，我们下周再开会。"}},
    {"ja",
     {"皆さん、おはようございます。ご参加ありがとうございます。", "まずリリース日程から始めましょう。",
      "ベータ版は金曜日にテストできます。", "最新の数字を共有していただけますか？",
      "先月の登録者数は12パーセント増えました。", "いいですね。来週また集まりましょう。"}},
    {"ko",
     {"여러분, 좋은 아침입니다. 참석해 주셔서 감사합니다.", "먼저 출시 일정부터 시작하겠습니다.",
      "베타 버전은 금요일에 테스트할 수 있습니다.", "최신 수치를 공유해 주시겠어요?",
      "지난달 가입자 수가 12퍼센트 늘었습니다.", "좋습니다. 다음 주에 다시 만나요."}},
    {"de",
     {"Guten Morgen zusammen, danke, dass ihr dabei seid.", "Fangen wir mit dem Zeitplan für die Veröffentlichung an.",
      "Die Beta ist am Freitag bereit zum Testen.", "Kannst du die neuesten Zahlen teilen?",
      "Die Anmeldungen sind letzten Monat um zwölf Prozent gestiegen.",
      "Super, dann treffen wir uns nächste Woche wieder."}},
    {"fr",
     {"Bonjour à tous, merci d'être là.", "Commençons par le calendrier de sortie.",
      "La bêta sera prête à être testée vendredi.", "Peux-tu partager les derniers chiffres ?",
      "Les inscriptions ont augmenté de douze pour cent le mois dernier.",
      "Parfait, retrouvons-nous la semaine prochaine."}},
    {"es",
     {"Buenos días a todos, gracias por venir.", "Empecemos con el calendario de lanzamiento.",
      "La beta estará lista para pruebas el viernes.", "¿Puedes compartir las cifras más recientes?",
      "Los registros crecieron un doce por ciento el mes pasado.",
      "Genial, volvamos a reunirnos la próxima semana."}},
    {"pt",
     {"Bom dia a todos, obrigado por participarem.", "Vamos começar pelo cronograma de lançamento.",
      "A versão beta estará pronta para testes na sexta-feira.", "Você pode compartilhar os números mais recentes?",
      "As inscrições cresceram doze por cento no mês passado.",
      "Ótimo, vamos nos reunir de novo na próxima semana."}},
    {"it",
     {"Buongiorno a tutti, grazie per essere qui.", "Iniziamo dal calendario del rilascio.",
      "La beta sarà pronta per i test venerdì.", "Puoi condividere i dati più recenti?",
      "Le iscrizioni sono cresciute del dodici per cento il mese scorso.",
      "Ottimo, rivediamoci la settimana prossima."}},
    {"ru",
     {"Доброе утро всем, спасибо, что присоединились.", "Начнём с графика выпуска.",
      "Бета-версия будет готова к тестированию в пятницу.", "Можешь поделиться последними цифрами?",
      "В прошлом месяце число регистраций выросло на двенадцать процентов.",
      "Отлично, встретимся снова на следующей неделе."}},
}};

// The primary subtag of a language code, lower-cased ("pt_BR" -> "pt").
std::string primary_subtag(std::string_view code) {
    std::string out;
    for (const char c : code.substr(0, code.find_first_of("-_"))) {
        // ASCII arithmetic keeps the result independent of the locale; other bytes pass through
        // unchanged.
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Words of a line for its speech: spaces split them; a line without spaces (Chinese,
// Japanese) counts about one word per three characters.
std::size_t word_count(std::string_view text) {
    const auto spaces = static_cast<std::size_t>(std::ranges::count(text, ' '));
    // "Good morning, everyone, thanks for joining." has five spaces and so counts as six words.
    if (spaces > 0) return spaces + 1;
    std::size_t code_points = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts code
        // points. "很好，我们下周再开会。" has 11, punctuation included, which gives 11 / 3 = 3 words.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    }
    return std::max<std::size_t>(1, code_points / 3);
}

// The ordered JSON type keeps keys in the order written, so "type" stays in front.
std::string event(const nlohmann::ordered_json& j) { return qx::json::dump(j); }

}  // namespace

std::size_t script_length() { return kScript[0].lines.size(); }

// Takes any index and any code: n wraps around after the last line, and an unknown or empty code
// falls back to English. The view points into the constant script and stays valid for the whole
// run.
std::string_view script_line(std::string_view language, std::size_t n) {
    const std::string wanted = primary_subtag(language);
    const auto found = std::ranges::find(kScript, wanted, &Translation::language);
    const Translation& t = found != kScript.end() ? *found : kScript[0];
    return t.lines[n % t.lines.size()];
}

// Returns 16-bit little-endian mono samples at kSpeechRate, 7200 bytes per word. The clamp keeps a
// line between 0.3 s (2 words) and 1.8 s (12 words), even for empty text.
std::string speech_pcm(std::string_view text) {
    const std::size_t words = std::clamp<std::size_t>(word_count(text), 2, 12);
    std::string pcm;
    pcm.reserve(words * kWordSamples * 2);
    for (std::size_t w = 0; w < words; ++w) {
        // A pitch per word, faded in and out so that words are heard apart.
        const double hz = 180.0 + 40.0 * static_cast<double>((w * 7) % 5);
        // The pitches run 180, 260, 340, 220, 300 Hz and then repeat, so neighbouring words differ
        // by at least 80 Hz. The fade is half a sine wave, zero at the start of the word and full
        // at sample 1800, which avoids clicks where words meet.
        for (std::size_t i = 0; i < kWordSamples; ++i) {
            const double t = static_cast<double>(i) / kSpeechRate;
            const double fade = std::sin(std::numbers::pi * static_cast<double>(i) / kWordSamples);
            const auto v = static_cast<std::int16_t>(6000.0 * fade * std::sin(2.0 * std::numbers::pi * hz * t));
            // Low byte first. Going through uint16_t makes the shift below bring in zeros instead
            // of copies of the sign bit.
            pcm.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
            pcm.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
        }
    }
    return pcm;
}

// next_ms_ reads options_ because the parameter has already been moved from; options_ must
// therefore be declared before next_ms_ in the class.
LiveAnswerer::LiveAnswerer(LiveAnswererOptions options)
    : options_(std::move(options)), next_ms_(static_cast<std::uint64_t>(options_.first_line.count())) {}

std::vector<std::string> LiveAnswerer::on_page(const qx::testing::OggPageSeen& page) {
    // Has to come before the division: the marker would otherwise read as an enormous time, bring
    // a line at once and push next_ms_ out of reach of real pages.
    if (page.granule == kNoGranule) return {};
    const std::uint64_t audio_ms = page.granule / kGranulePerMs;
    if (audio_ms < next_ms_) return {};
    // Counts from the audio time just seen, not from the time the line was due. With a spacing of
    // 3000, a jump from 4000 to 60000 ms gives one line and makes the next one due at 63000.
    next_ms_ = audio_ms + static_cast<std::uint64_t>(options_.line_spacing.count());
    return line_events(audio_ms);
}

std::vector<std::string> LiveAnswerer::line_events(std::uint64_t audio_ms) {
    // Zero-based for the script, while the item ids below start at 1.
    const std::size_t n = lines_++;
    const std::string input = fmt::format("item_{}", n + 1);
    const std::string output = fmt::format("reply_{}", n + 1);
    const std::string_view heard = script_line(options_.source, n);
    const std::string translated(script_line(options_.target, n));
    // A line is taken to last two thirds of the spacing: 3000 ms gives 2000, 200 ms gives 133. The
    // times are unsigned, so the start is held at 0 when the line would begin before the audio
    // does.
    const std::uint64_t spoken_ms = static_cast<std::uint64_t>(options_.line_spacing.count()) * 2 / 3;

    std::vector<std::string> out;
    out.push_back(event({{"type", "input_audio_buffer.speech_started"},
                         {"item_id", input},
                         {"audio_start_ms", audio_ms > spoken_ms ? audio_ms - spoken_ms : 0}}));
    out.push_back(event({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", input}, {"audio_end_ms", audio_ms}}));
    out.push_back(event({{"type", "conversation.item.input_audio_transcription.completed"},
                         {"item_id", input},
                         {"transcript", heard},
                         {"language", primary_subtag(options_.source)}}));
    out.push_back(event({{"type", "conversation.item.created"},
                         {"previous_item_id", input},
                         {"item", {{"id", output}, {"role", "assistant"}}}}));
    // The translation arrives in two pieces, as a live service streams it.
    const std::size_t cut = translated.find(' ', translated.size() / 2);
    if (cut != std::string::npos) {
        out.push_back(event({{"type", "response.text.delta"}, {"item_id", output}, {"delta", translated.substr(0, cut)}}));
        out.push_back(event({{"type", "response.text.delta"}, {"item_id", output}, {"delta", translated.substr(cut)}}));
    } else {
        out.push_back(event({{"type", "response.text.delta"}, {"item_id", output}, {"delta", translated}}));
    }
    out.push_back(event({{"type", "response.text.done"}, {"item_id", output}, {"text", translated}}));
    const std::string pcm = speech_pcm(translated);
    // Steps by whole samples, so no sample is split between deltas. Six words make 43200 bytes and
    // 9 deltas; five words make 36000 bytes and 8 deltas, the last one half full because substr
    // stops at the end.
    for (std::size_t at = 0; at < pcm.size(); at += kDeltaSamples * 2) {
        out.push_back(event({{"type", "response.audio.delta"},
                             {"item_id", output},
                             {"delta", base64::encode(std::string_view(pcm).substr(at, kDeltaSamples * 2))}}));
    }
    // Must stay the last event of a line: a client can count these to know how many lines are
    // complete.
    out.push_back(event({{"type", "response.done"},
                         {"response", {{"status", "completed"}, {"output", nlohmann::ordered_json::array({{{"id", output}}})}}}}));
    return out;
}

}  // namespace qx::devserver
