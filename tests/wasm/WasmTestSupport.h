#pragma once

// Helpers for the runtime's tests: fixtures compiled from the .wat files at build time, a
// builder for hand-made binary modules (for inputs a text assembler refuses to write), and
// an engine with a store ready to run a module.

#include "platform/wasm/WasmRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tonewell::wasm::test {

inline std::string FixturePath(const std::string& name) {
    return std::string(TONEWELL_WASM_FIXTURES) + "/" + name + ".wasm";
}

inline std::vector<std::uint8_t> LoadFixture(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << FixturePath(name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes Leb(std::uint32_t v) {
    Bytes out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v)
            b |= 0x80;
        out.push_back(b);
    } while (v);
    return out;
}

inline Bytes Section(std::uint8_t id, const Bytes& content) {
    Bytes out{id};
    const Bytes size = Leb(static_cast<std::uint32_t>(content.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes Header() { return {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}; }

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A module with one function "f" of the given parameter and result type bytes; body holds
// the local declarations' count byte(s), the instructions and the final end.
inline Bytes OneFunction(const Bytes& params, const Bytes& results, const Bytes& body, const Bytes& extraSections = {}) {
    Bytes type{0x01, 0x60};
    Append(type, Leb(static_cast<std::uint32_t>(params.size())));
    Append(type, params);
    Append(type, Leb(static_cast<std::uint32_t>(results.size())));
    Append(type, results);
    Bytes m = Header();
    Append(m, Section(1, type));
    Append(m, Section(3, {0x01, 0x00}));
    Append(m, extraSections);
    Append(m, Section(7, {0x01, 0x01, 'f', 0x00, 0x00}));
    Bytes code{0x01};
    Append(code, Leb(static_cast<std::uint32_t>(body.size())));
    Append(code, body);
    Append(m, Section(10, code));
    return m;
}

struct Runner {
    std::unique_ptr<Engine> engine;
    std::shared_ptr<const Module> module;
    std::unique_ptr<Linker> linker;
    std::unique_ptr<Store> store;
    std::string error;

    explicit Runner(const EngineConfig& config = {}) {
        engine = Engine::Create(config, &error);
        linker = std::make_unique<Linker>(*engine);
        store = std::make_unique<Store>(*engine, nullptr);
    }

    bool Compile(const Bytes& bytes) {
        module = Module::Compile(*engine, bytes, &error);
        return module != nullptr;
    }

    CallOutcome Instantiate() { return store->Instantiate(*linker, *module, &error); }

    // Compiles and instantiates; fails the test on either error.
    bool Load(const std::string& fixture) {
        if (!Compile(LoadFixture(fixture))) {
            ADD_FAILURE() << fixture << ": " << error;
            return false;
        }
        const CallOutcome o = Instantiate();
        if (!o.ok()) {
            ADD_FAILURE() << fixture << ": " << o.message << " " << error;
            return false;
        }
        return true;
    }

    Function Export(const std::string& name) {
        ExternKind kind{};
        Function f;
        EXPECT_TRUE(store->LookupExport(name, &kind, &f)) << name;
        return f;
    }

    CallOutcome Call(const std::string& name, std::vector<Value> args, std::vector<Value>& results) {
        const Function f = Export(name);
        const FunctionType* t = store->TypeOf(f);
        results.assign(t ? t->results.size() : 0, Value{});
        return store->Call(f, args.data(), args.size(), results.data(), results.size());
    }

    // Calls f with up to eight arguments and one i32 result, allocating nothing.
    std::int32_t CallI32(Function f, std::initializer_list<Value> args) {
        Value in[8], out[1];
        std::size_t n = 0;
        for (const Value& v : args)
            in[n++] = v;
        const CallOutcome o = store->Call(f, in, n, out, 1);
        return o.ok() ? out[0].i32 : -12345;
    }

    std::int32_t CallI32(const std::string& name, std::vector<Value> args = {}) {
        std::vector<Value> results;
        const CallOutcome o = Call(name, std::move(args), results);
        EXPECT_TRUE(o.ok()) << name << ": " << o.message;
        return o.ok() && results.size() == 1 ? results[0].i32 : -12345;
    }
};

// Advances the epoch every millisecond. A guest that the deadline fails to stop would hang
// the test, so after 20 s the ticker ends the process with a message instead.
struct Ticker {
    Engine& engine;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Ticker(Engine& e) : engine(e), thread([this] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.load()) {
            engine.IncrementEpoch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (std::chrono::steady_clock::now() > giveUp) {
                std::fprintf(stderr, "a guest ran 20 s past its epoch deadline\n");
                std::abort();
            }
        }
    }) {}
    ~Ticker() {
        stop = true;
        thread.join();
    }
};

} // namespace tonewell::wasm::test
