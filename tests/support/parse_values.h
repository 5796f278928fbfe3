// Helpers of the parser tests: a value tree as one line of text, a run on a
// thread with a small stack, and documents written by Python's xmlrpc.client.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx::parsetest {

std::string Describe(const TRpcCustomItem& item);

// Bytes outside printable ASCII as \xHH, so expectations stay readable.
inline std::string Printable(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            out += Format("\\x%02X", c);
        } else {
            out += ch;
        }
    }
    return out;
}

inline std::string DescribeStruct(const IRpcStructRef& s) {
    std::string out = "{";
    for (int32_t i = 0; i < s->Count(); ++i) {
        if (i > 0) out += ',';
        out += Printable(s->GetKeyList().Strings(i)) + "=" + Describe(*s->GetItems(i));
    }
    return out + "}";
}

inline std::string DescribeArray(const IRpcArrayRef& a) {
    std::string out = "[";
    for (int32_t i = 0; i < a->Count(); ++i) {
        if (i > 0) out += ',';
        out += Describe(*a->GetItems(i));
    }
    return out + "]";
}

// f:0 (a new item), i:41, s'text' (decoded), b:1, t:19980717T14:08:55,
// 64'raw base64', {key=value,...}, [value,...], err(code:message), none.
inline std::string Describe(const TRpcCustomItem& item) {
    switch (item.GetDataType()) {
        case dtFloat:
            return "f:" + FloatToStr(item.GetAsFloat());
        case dtInteger:
            return "i:" + IntToStr(item.GetAsInteger());
        case dtString:
            return "s'" + Printable(item.GetAsString()) + "'";
        case dtBoolean:
            return item.GetAsBoolean() ? "b:1" : "b:0";
        case dtDateTime:
            return "t:" + DateTimeToISO(item.GetAsDateTime());
        case dtBase64:
            return "64'" + Printable(item.GetAsBase64Raw()) + "'";
        case dtStruct:
            return DescribeStruct(item.GetAsStruct());
        case dtArray:
            return DescribeArray(item.GetAsArray());
        case dtError: {
            const auto* result = dynamic_cast<const TRpcResult*>(&item);
            if (!result) return "err(?)";
            return "err(" + IntToStr(result->GetErrorCode()) + ":" +
                   Printable(result->GetErrorMsg()) + ")";
        }
        case dtNone:
            return "none";
        default:
            return "?";
    }
}

// Runs fn on a new thread whose stack is stackBytes large and waits for it.
// An exception fn raises is rethrown here as std::runtime_error(what()).
inline void RunOnSmallStack(size_t stackBytes, const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* Fn;
        std::string Error;
        bool Failed = false;
    } job{&fn, {}, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                (*j->Fn)();
            } catch (const std::exception& e) {
                j->Failed = true;
                j->Error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    pthread_join(thread, nullptr);
    if (job.Failed) throw std::runtime_error(job.Error);
}

// A directory of its own for one test process, removed by the caller.
inline std::string ScratchDir(const std::string& name) {
    return ::testing::TempDir() + name + "_" + std::to_string(::getpid());
}

// Runs python3 with the script and returns its standard output; documents
// are separated by zero bytes. Raises std::runtime_error when python3 fails.
inline std::vector<std::string> PythonDocuments(const std::string& script) {
    const std::string path =
        ::testing::TempDir() + "vlx_parse_docs_" + std::to_string(::getpid()) + ".py";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    } else {
        throw std::runtime_error("cannot write " + path);
    }
    FILE* pipe = ::popen(("python3 " + path).c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run python3");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("python3 failed");
    std::remove(path.c_str());
    std::vector<std::string> docs;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\0') {
            docs.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return docs;
}

}  // namespace vlx::parsetest
