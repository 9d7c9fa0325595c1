#include "board/yaml_guard.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstddef>
#include <sstream>

namespace sim {

namespace {

// Counts events and stops the parse once there are more than any text of
// this size can hold: each event needs at least one byte of its own ("[]"
// gives two events for two bytes), so eight per byte leaves a wide margin.
class EventCounter : public YAML::EventHandler {
  public:
    explicit EventCounter(size_t text_bytes) : limit_(8 * text_bytes + 16) {}

    void OnDocumentStart(const YAML::Mark &mark) override { count(mark); }
    void OnDocumentEnd() override { count(last_); }
    void OnNull(const YAML::Mark &mark, YAML::anchor_t) override { count(mark); }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t) override { count(mark); }
    void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                  const std::string &) override {
        count(mark);
    }
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        count(mark);
    }
    void OnSequenceEnd() override { count(last_); }
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        count(mark);
    }
    void OnMapEnd() override { count(last_); }

  private:
    void count(const YAML::Mark &mark) {
        last_ = mark;
        if (++events_ > limit_) {
            throw YAML::ParserException(last_,
                                        "the parser cannot get past this point (a ',' "
                                        "where no value can start?)");
        }
    }

    size_t limit_;
    size_t events_ = 0;
    YAML::Mark last_ = YAML::Mark::null_mark();
};

}  // namespace

void refuse_endless_yaml(const std::string &text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    EventCounter counter(text.size());
    while (parser.HandleNextDocument(counter)) {
    }
}

}  // namespace sim
