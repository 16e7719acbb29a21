// A reader for JSON made only of objects, arrays and strings (the shape of the
// handshake test vectors), enough for tests and nothing more.
#ifndef RAVLIN_TESTS_JSON_STRINGS_H
#define RAVLIN_TESTS_JSON_STRINGS_H

#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravlin::test {

struct Json {
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json& operator[](const std::string& key) const {
        auto it = members.find(key);
        if (it == members.end()) throw std::runtime_error("no member " + key);
        return it->second;
    }
    bool has(const std::string& key) const { return members.count(key) != 0; }
};

class JsonReader {
  public:
    explicit JsonReader(std::string source) : s_(std::move(source)) {}
    Json read() {
        Json value = value_();
        skip();
        if (at_ != s_.size()) fail();
        return value;
    }

  private:
    Json value_() {
        skip();
        if (at_ >= s_.size()) fail();
        Json out;
        char c = s_[at_];
        if (c == '"') {
            out.text = string_();
        } else if (c == '[') {
            ++at_;
            while (!close(']')) out.items.push_back(value_());
        } else if (c == '{') {
            ++at_;
            while (!close('}')) {
                skip();
                std::string key = string_();
                skip();
                expect(':');
                out.members[key] = value_();
            }
        } else {
            fail();
        }
        return out;
    }
    bool close(char end) {
        skip();
        if (at_ < s_.size() && s_[at_] == ',') {
            ++at_;
            skip();
        }
        if (at_ < s_.size() && s_[at_] == end) {
            ++at_;
            return true;
        }
        return false;
    }
    std::string string_() {
        expect('"');
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            if (s_[at_] == '\\') ++at_;
            if (at_ < s_.size()) out += s_[at_++];
        }
        expect('"');
        return out;
    }
    void expect(char c) {
        if (at_ >= s_.size() || s_[at_] != c) fail();
        ++at_;
    }
    void skip() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    [[noreturn]] void fail() { throw std::runtime_error("bad JSON at " + std::to_string(at_)); }

    std::string s_;
    std::size_t at_ = 0;
};

}  // namespace ravlin::test

#endif
