#pragma once

// The cases of tests/data/reply_pairing.txt (its head describes the format),
// read for the C++ reply matching's test and the Wireshark dissector's: both
// must pair the same packets with the same requests.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brimal::test {

struct PairingCase {
    struct Write {
        bool fromClient = true; // false: the module's
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Write> wire;
    std::vector<std::pair<int, int>> pairs; // request, packet
    std::vector<int> unanswered;
    std::string why;
    int line = 0;
};

namespace detail {

inline std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

inline std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by))
        out.push_back(trimmed(part));
    return out;
}

} // namespace detail

// The cases of `path`; a line that does not parse throws, naming its number.
inline std::vector<PairingCase> readPairingCases(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::vector<PairingCase> cases;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        line = detail::trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto fields = detail::split(line, '|');
        const auto bad = [&](const std::string& what) {
            return std::runtime_error(path + ":" + std::to_string(number) + ": " + what);
        };
        if (fields.size() != 4)
            throw bad("four fields split by | are wanted");
        PairingCase c;
        c.line = number;
        c.why = fields[3];
        std::istringstream wire(fields[0]);
        std::string token;
        while (wire >> token) {
            if (token == ">" || token == "<") {
                c.wire.push_back({token == ">", {}});
                continue;
            }
            if (c.wire.empty() || token.size() != 2)
                throw bad("bytes are two hex digits each, after > or <");
            std::size_t used = 0;
            const int value = std::stoi(token, &used, 16);
            if (used != 2)
                throw bad("not hex: " + token);
            c.wire.back().bytes.push_back(static_cast<std::uint8_t>(value));
        }
        for (const auto& write : c.wire)
            if (write.bytes.empty())
                throw bad("a write of no bytes");
        if (fields[1] != "-")
            for (const std::string& pair : detail::split(fields[1], ' ')) {
                if (pair.empty())
                    continue;
                const auto colon = pair.find(':');
                if (colon == std::string::npos)
                    throw bad("a pair is REQUEST:PACKET");
                c.pairs.emplace_back(std::stoi(pair.substr(0, colon)),
                                     std::stoi(pair.substr(colon + 1)));
            }
        if (fields[2] != "-")
            for (const std::string& request : detail::split(fields[2], ' '))
                if (!request.empty())
                    c.unanswered.push_back(std::stoi(request));
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace brimal::test
