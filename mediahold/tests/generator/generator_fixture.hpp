#pragma once
// Shared set-up of the generator tests: a temporary folder, a journal the scripted child writes, and
// short ways to ask the actor for a snapshot.

#include "../actor/test_loop.hpp"
#include "generator/actor.hpp"
#include "holdkit/testing/temp_dir.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mediahold::generator::testing {

using Answer = actor::Answer<GenerateThumbnail::Reply>;

class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SCRIPTED_GENERATOR_JOURNAL", journal_path().c_str(), 1);
        ::setenv("SCRIPTED_GENERATOR_GATE", gate_path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SCRIPTED_GENERATOR_JOURNAL");
        ::unsetenv("SCRIPTED_GENERATOR_GATE");
    }

    GeneratorSettings settings(std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
        GeneratorSettings s;
        s.executable = SCRIPTED_GENERATOR_PATH;
        s.exchange_limit = limit;
        return s;
    }

    std::string journal_path() const { return dir.file("journal.txt"); }
    std::string gate_path() const { return dir.file("gate"); }
    void open_gate() const { std::ofstream(gate_path()) << "go"; }

    // The journal's lines with the child's pid cut off: the inputs in the order they arrived.
    std::vector<std::string> journal_inputs() const {
        std::vector<std::string> inputs;
        std::ifstream in(journal_path());
        for (std::string line; std::getline(in, line);) inputs.push_back(line.substr(line.find(' ') + 1));
        return inputs;
    }
    std::vector<std::string> journal_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(journal_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    GenerateThumbnail request(const std::string& name) const {
        GenerateThumbnail m;
        m.input = dir.path() / name;
        m.output = dir.path() / (name + ".jpg");
        return m;
    }
    std::string input_text(const std::string& name) const { return (dir.path() / name).string(); }

    // Queues the request now; the answer comes when the returned awaitable is run.
    asio::awaitable<Answer> send(const GeneratorActor::Address& addr, const std::string& name) const {
        return addr.ask(request(name));
    }
    Answer ask(const GeneratorActor::Address& addr, const std::string& name) {
        return actor::testing::run_task(io, send(addr, name));
    }

    static std::string error_text(const Answer& answer) {
        if (!answer) return "mailbox: " + std::string(answer.error().display());
        if (*answer) return "no error";
        return answer->error().display();
    }
    // The scripted child puts its pid in the title of every MediaInfo.
    static std::string pid_of(const Answer& answer) {
        if (!answer || !*answer) return "no media info: " + error_text(answer);
        return (*answer)->title;
    }

    holdkit::testing::TempDir dir;
    asio::io_context io;
};

}  // namespace mediahold::generator::testing
