#include "board/yaml_guard.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <istream>
#include <map>
#include <streambuf>
#include <vector>

namespace sim {

namespace {

// Counts the parser's events, and the values they stand for with every alias
// expanded; stops the parse at the first bound passed.
class WorkCounter : public YAML::EventHandler {
  public:
    // Each event needs at least one byte of its own ("[]" gives two events
    // for two bytes), so eight per byte leaves a wide margin.
    explicit WorkCounter(size_t text_bytes) : event_limit_(8 * text_bytes + 16) {}

    // Where the last value began, as an offset into the text.
    size_t last_offset() const { return last_.is_null() ? 0 : static_cast<size_t>(last_.pos); }
    const YAML::Mark &last_mark() const { return last_; }

    void OnDocumentStart(const YAML::Mark &mark) override {
        event(mark);
        anchored_.clear();  // anchors name values within their document only
    }
    void OnDocumentEnd() override { event(last_); }
    void OnNull(const YAML::Mark &mark, YAML::anchor_t anchor) override {
        event(mark);
        leaf(mark, anchor);
    }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t anchor) override {
        event(mark);
        const auto it = anchored_.find(anchor);
        if (it == anchored_.end()) {
            // The anchor is known to the parser (it refuses unknown ones) but
            // its value has not ended: the alias sits inside it.
            throw YamlTooLarge(mark,
                               "an alias inside the value its anchor names: the value would "
                               "contain itself");
        }
        add(mark, it->second);
    }
    void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                  const std::string &) override {
        event(mark);
        leaf(mark, anchor);
    }
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        YAML::anchor_t anchor;
        size_t values_before;  // the count before the collection itself
    };

    void event(const YAML::Mark &mark) {
        last_ = mark;
        if (++events_ > event_limit_) {
            throw YAML::ParserException(last_,
                                        "the parser cannot get past this point (a ',' "
                                        "where no value can start?)");
        }
    }

    // `n` more values; the bound is checked before any count can overflow,
    // since no alias stands for more than the bound.
    void add(const YAML::Mark &mark, size_t n) {
        values_ += n;
        if (values_ > MAX_YAML_VALUES) {
            throw YamlTooLarge(mark, "more than " + std::to_string(MAX_YAML_VALUES) +
                                         " values (keys, items and values, an alias counting "
                                         "as all it repeats): more than any machine needs");
        }
    }

    void leaf(const YAML::Mark &mark, YAML::anchor_t anchor) {
        add(mark, 1);
        if (anchor != YAML::NullAnchor) {
            anchored_[anchor] = 1;
        }
    }

    void open(const YAML::Mark &mark, YAML::anchor_t anchor) {
        event(mark);
        open_.push_back({anchor, values_});
        add(mark, 1);
    }

    void close() {
        event(last_);
        if (open_.empty()) {
            return;
        }
        const Open done = open_.back();
        open_.pop_back();
        if (done.anchor != YAML::NullAnchor) {
            anchored_[done.anchor] = values_ - done.values_before;
        }
    }

    size_t event_limit_;
    size_t events_ = 0;
    size_t values_ = 0;
    std::vector<Open> open_;
    std::map<YAML::anchor_t, size_t> anchored_;  // the values each finished anchor names
    YAML::Mark last_ = YAML::Mark::null_mark();
};

// The text, handed to the parser in small pieces; stops it once it reads too
// far past the last value the counter saw. The parser reads through the
// buffer directly, so the exception reaches the caller.
class LookaheadGuard : public std::streambuf {
  public:
    LookaheadGuard(const std::string &text, const WorkCounter &counter)
        : text_(text), counter_(counter) {}

  protected:
    int_type underflow() override {
        if (read_ >= text_.size()) {
            return traits_type::eof();
        }
        if (read_ > counter_.last_offset() + MAX_YAML_LOOKAHEAD) {
            throw YamlTooLarge(counter_.last_mark(),
                               "the parser must read more than " +
                                   std::to_string(MAX_YAML_LOOKAHEAD / 1024) +
                                   " KiB ahead from here (a flow collection, [...] or {...}, or "
                                   "a text that long): write long lists in block style");
        }
        const size_t n = std::min<size_t>(PIECE, text_.size() - read_);
        char *piece = const_cast<char *>(text_.data() + read_);  // only ever read
        setg(piece, piece, piece + n);
        read_ += n;
        return traits_type::to_int_type(*piece);
    }

  private:
    static constexpr size_t PIECE = 4096;
    const std::string &text_;
    const WorkCounter &counter_;
    size_t read_ = 0;
};

}  // namespace

void refuse_unbounded_yaml(const std::string &text) {
    WorkCounter counter(text.size());
    LookaheadGuard buffer(text, counter);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(counter)) {
    }
}

}  // namespace sim
