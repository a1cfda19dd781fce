// Seeded inputs for compression tests: text-like, binary-like and random.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qvtest {

enum class Sample { Text, Binary, Random, Runs };

// No library distribution is used, only raw mt19937 draws, whose sequence the C++ standard fixes,
// so one kind, size and seed give the same bytes with any compiler.
inline std::vector<uint8_t> MakeSample(Sample kind, size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(size);
    switch (kind) {
    case Sample::Text: {
        // words of a small vocabulary, frequent ones far more often
        std::vector<std::string> words;
        for (int i = 0; i < 400; i++) {
            std::string w;
            const int len = 2 + static_cast<int>(rng() % 9);
            for (int k = 0; k < len; k++)
                w += static_cast<char>('a' + rng() % 26);
            words.push_back(w);
        }
        size_t col = 0;
        while (out.size() < size) {
            const uint32_t r = rng();
            // Squaring the index favours low ones: draws 0 to 19 all give word 0, 200 gives word
            // 100, and 399 gives 398, so the index stays inside the list.
            const std::string& w = words[(r % 400) * (r % 400) / 400];
            out.insert(out.end(), w.begin(), w.end());
            col += w.size() + 1;
            const char* sep = (r >> 20) % 11 == 0 ? ", " : (r >> 20) % 17 == 0 ? ". " : " ";
            // The line break replaces the separator after the word that passes column 72, so lines
            // run a little over it.
            if (col > 72) {
                sep = "\n";
                col = 0;
            }
            for (const char* p = sep; *p; p++)
                out.push_back(static_cast<uint8_t>(*p));
        }
        break;
    }
    case Sample::Binary: {
        // records with counters, small numbers and repeated pieces
        uint32_t counter = rng();
        while (out.size() < size) {
            const uint32_t r = rng();
            if (r % 5 == 0 && out.size() > 300) {
                const size_t back = 1 + rng() % (out.size() < 60000 ? out.size() : 60000);
                const size_t len = 3 + rng() % 200;
                // out.size() grows with each byte, so the source moves along too. A length above
                // the distance repeats the piece: distance 2 after "ab" gives "ababab".
                for (size_t k = 0; k < len; k++)
                    out.push_back(out[out.size() - back]);
            } else {
                // The counter grows by 0 to 6, so mostly its lowest byte, stored first, changes
                // between the 6-byte records.
                counter += r % 7;
                for (int k = 0; k < 4; k++)
                    out.push_back(static_cast<uint8_t>(counter >> (8 * k)));
                out.push_back(static_cast<uint8_t>(r % 16));
                out.push_back(0);
            }
        }
        break;
    }
    case Sample::Random:
        while (out.size() < size)
            out.push_back(static_cast<uint8_t>(rng()));
        break;
    case Sample::Runs:
        while (out.size() < size) {
            // Neighbouring runs may draw the same of the four values and merge, so a run can
            // exceed 3000.
            const uint8_t b = static_cast<uint8_t>(rng() % 4);
            const size_t len = 1 + rng() % 3000;
            out.insert(out.end(), len, b);
        }
        break;
    }
    // Most loops above add whole pieces and overshoot; this cuts the result to exactly the size
    // asked for.
    out.resize(size);
    return out;
}

} // namespace qvtest
