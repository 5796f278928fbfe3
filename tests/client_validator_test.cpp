// The XML-RPC validator suite (validator1) both ways with random data: our
// server called by Python's client, and our client calling Python's server.
// Strings are never empty or blank: such strings carry no value in our
// parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "platform/DateUtils.h"
#include "support/client_support.h"
#include "support/client_values.h"
#include "support/server_fixture.h"
#include "xmlrpc/RPCClient.h"

namespace vlx {
namespace {

using Handler = void (*)(TConnectionThread*, const std::string&, TRpcResultList&, TRpcFunction&);

// Serves both sides: the handlers use it to compute an answer and the client test uses it to
// compute the expected one. All three keys must be present.
int32_t Stooges(const IRpcStructRef& s) {
    return s->GetKeys("moe")->GetAsInteger() + s->GetKeys("larry")->GetAsInteger() +
           s->GetKeys("curly")->GetAsInteger();
}

// The lambdas capture nothing, so they convert to the plain function pointer Handler. A handler
// therefore keeps no state between calls: parameters come in through list and the answer leaves
// through out.
const struct {
    const char* Name;
    Handler Method;
} kValidatorMethods[] = {
    {"validator1.arrayOfStructsTest",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         const IRpcArrayRef a = list[0]->GetAsArray();
         // Only curly is added up; moe and larry are ignored.
         int32_t sum = 0;
         for (int32_t i = 0; i < a->Count(); ++i)
             sum += a->GetItems(i)->GetAsStruct()->GetKeys("curly")->GetAsInteger();
         out.AddItem(sum);
     }},
    {"validator1.countTheEntities",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         // The string has already been parsed from XML, so an escaped "&lt;" arrives here as one
         // '<' and counts once as a bracket and not as an ampersand.
         const std::string s = list[0]->GetAsString();
         const auto count = [&s](char c) {
             return static_cast<int32_t>(std::count(s.begin(), s.end(), c));
         };
         IRpcStructRef r(new TRpcStruct);
         r->AddItem("ctLeftAngleBrackets", count('<'));
         r->AddItem("ctRightAngleBrackets", count('>'));
         r->AddItem("ctAmpersands", count('&'));
         r->AddItem("ctApostrophes", count('\''));
         r->AddItem("ctQuotes", count('"'));
         out.AddItem(r);
     }},
    {"validator1.easyStructTest",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         out.AddItem(Stooges(list[0]->GetAsStruct()));
     }},
    {"validator1.echoStructTest", [](TConnectionThread*, const std::string&, TRpcResultList& list,
                                     TRpcFunction& out) { out.AddItem(list[0]->GetAsStruct()); }},
    {"validator1.manyTypesTest",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         IRpcArrayRef a(new TRpcArray);
         // Parameters are copied in the order they were sent, so the returned array lines up with
         // the call.
         for (int32_t i = 0; i < list.Count(); ++i) test::CopyValue(*list[i], *a);
         out.AddItem(a);
     }},
    {"validator1.moderateSizeArrayCheck",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         const IRpcArrayRef a = list[0]->GetAsArray();
         // Joins the first and last strings, so "ab", "x", "cd" gives "abcd". An array of one item
         // gives that item twice. The view points into a temporary that lives until AddItem
         // returns.
         out.AddItem(std::string_view(a->GetItems(0)->GetAsString() +
                                      a->GetItems(a->Count() - 1)->GetAsString()));
     }},
    {"validator1.nestedStructTest",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         // The keys are strings, so the leading zeros in "04" and "01" matter; "4" would be a
         // different key.
         const IRpcStructRef year = list[0]->GetAsStruct()->GetKeys("2000")->GetAsStruct();
         const IRpcStructRef month = year->GetKeys("04")->GetAsStruct();
         out.AddItem(Stooges(month->GetKeys("01")->GetAsStruct()));
     }},
    {"validator1.simpleStructReturnTest",
     [](TConnectionThread*, const std::string&, TRpcResultList& list, TRpcFunction& out) {
         const int32_t n = list[0]->GetAsInteger();
         IRpcStructRef r(new TRpcStruct);
         r->AddItem("times10", n * 10);
         r->AddItem("times100", n * 100);
         r->AddItem("times1000", n * 1000);
         out.AddItem(r);
     }},
};

TEST(Validator1, OurServerPassesWithPythonsClient) {
    test::TLoopbackServer server;
    for (const auto& m : kValidatorMethods) server.Register(m.Name, m.Method);
    const int32_t port = server.Start();
    // The seeds are text because they go on the peer's command line. All three runs use the same
    // server, so it must also keep working after a full run.
    for (const char* seed : {"1", "2", "3"}) {
        std::string output;
        EXPECT_EQ(test::RunPythonPeer({"validator", std::to_string(port), "/RPC2", seed}, output),
                  0)
            << output;
        // Exit status 0 alone is not relied on. The output must hold no "FAIL" and must show
        // simpleStructReturnTest as passed, so a run that reported nothing fails too.
        EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
        EXPECT_NE(output.find("ok simpleStructReturnTest"), std::string::npos) << output;
    }
}

// Source of the test data, driven by one engine, so adding or removing a draw changes all data
// after it. Where one expression makes several draws, C++ may leave their order open, so a seed
// need not give the same data with another compiler.
class TRandom {
public:
    explicit TRandom(uint32_t seed) : FEngine(seed) {}
    // Both bounds are included: Int(0, 1) gives 0 or 1.
    int32_t Int(int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(FEngine);
    }
    bool Bool() { return Int(0, 1) == 1; }
    // Never empty and never blank: it starts with a letter.
    std::string Text(int length) {
        static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        // Includes the five characters that countTheEntities counts, so that escaping is
        // exercised.
        static const std::string alphabet = letters + "0123456789<>&'\" .,;-";
        // 51 is the last index of the 52 letters and must change with them. This first letter is
        // added whatever the length, so a length of 0 still gives one character.
        std::string s(1, letters[static_cast<size_t>(Int(0, 51))]);
        while (static_cast<int>(s.size()) < length)
            s += alphabet[static_cast<size_t>(Int(0, static_cast<int32_t>(alphabet.size()) - 1))];
        return s;
    }
    IRpcStructRef StoogeStruct() {
        IRpcStructRef s(new TRpcStruct);
        // The small range keeps sums far from overflow: 20 structs reach at most 20000 for curly.
        for (const char* k : {"moe", "larry", "curly"}) s->AddItem(k, Int(-1000, 1000));
        return s;
    }

private:
    std::mt19937 FEngine;
};

TEST(Validator1, OurClientPassesAgainstPythonsServer) {
    test::TPythonPeer server({"xmlrpc"});
    TRPCClient client;
    client.setHostName("127.0.0.1");
    client.setHostPort(server.Port());
    client.setEndPoint("/RPC2");
    // Parameters must be added before this is called. Execute returns false on success, hence
    // EXPECT_FALSE. A failure does not stop the test, and the last result is returned either way.
    // Parameters are not cleared here, so the test relies on those of one call not carrying over
    // to the next.
    const auto call = [&client](const char* method) -> IRpcResultRef {
        client.setMethodName(std::string("validator1.") + method);
        EXPECT_FALSE(client.Execute()) << method << ": " << client.getLastResult()->GetErrorMsg();
        return client.getLastResult();
    };

    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        TRandom rnd(seed);

        IRpcArrayRef structs(new TRpcArray);
        int32_t curly = 0;
        // The count is drawn once, in the initialiser, and is at least 1, so the array is never
        // empty. The expected sum is built up along with the data.
        for (int i = rnd.Int(1, 20); i > 0; --i) {
            const IRpcStructRef s = rnd.StoogeStruct();
            curly += s->GetKeys("curly")->GetAsInteger();
            structs->AddItem(s);
        }
        client.addParam(structs);
        EXPECT_EQ(call("arrayOfStructsTest")->GetAsInteger(), curly);

        const std::string text = rnd.Text(rnd.Int(1, 200));
        client.addParam(text);
        const IRpcStructRef counts = call("countTheEntities")->GetAsStruct();
        const struct {
            const char* Key;
            char C;
        } entities[] = {{"ctLeftAngleBrackets", '<'},
                        {"ctRightAngleBrackets", '>'},
                        {"ctAmpersands", '&'},
                        {"ctApostrophes", '\''},
                        {"ctQuotes", '"'}};
        // Counts in the original text are compared with the server's, so a character lost or
        // doubled by escaping on the way shows up.
        for (const auto& e : entities)
            EXPECT_EQ(counts->GetKeys(e.Key)->GetAsInteger(),
                      std::count(text.begin(), text.end(), e.C))
                << e.Key << " in " << text;

        const IRpcStructRef easy = rnd.StoogeStruct();
        client.addParam(easy);
        EXPECT_EQ(call("easyStructTest")->GetAsInteger(), Stooges(easy));

        IRpcStructRef echo(new TRpcStruct);
        for (int i = rnd.Int(1, 10); i > 0; --i) {
            // Counting down gives distinct keys: a draw of 3 makes k3, k2 and k1.
            const std::string key = "k" + std::to_string(i);
            switch (rnd.Int(0, 4)) {
                case 0:
                    // The full 32-bit range, including both limits, must survive the trip.
                    echo->AddItem(key, rnd.Int(INT32_MIN, INT32_MAX));
                    break;
                case 1:
                    echo->AddItem(key, std::string_view(rnd.Text(12)));
                    break;
                case 2:
                    echo->AddItem(key, rnd.Bool());
                    break;
                case 3:
                    // Dividing by 64 gives values that a double holds exactly and that have a
                    // short finite decimal form, such as 1/64 = 0.015625. The comparison then does
                    // not hinge on rounding.
                    echo->AddItem(key, rnd.Int(-1000000, 1000000) / 64.0);
                    break;
                default:
                    echo->AddItem(key, rnd.StoogeStruct());
                    break;
            }
        }
        client.addParam(echo);
        // The result and the struct are different types, so both are brought to one canonical form
        // before they are compared.
        EXPECT_EQ(test::Canonical(*call("echoStructTest")), test::CanonicalOf(echo));

        IRpcArrayRef many(new TRpcArray);
        many->AddItem(rnd.Int(INT32_MIN, INT32_MAX));
        many->AddItem(rnd.Bool());
        many->AddItem(std::string_view(rnd.Text(30)));
        many->AddItem(rnd.Int(-1000000, 1000000) / 64.0);
        // Days stop at 28 so that every month and year drawn makes a valid date, February
        // included. Milliseconds are 0 because the XML-RPC date format carries whole seconds.
        many->AddItemDateTime(EncodeDate(rnd.Int(1900, 2100), rnd.Int(1, 12), rnd.Int(1, 28)) +
                              EncodeTime(rnd.Int(0, 23), rnd.Int(0, 59), rnd.Int(0, 59), 0));
        std::string blob;
        // Any byte value may occur, including 0 and bytes that are not valid text, which is why
        // this goes as base64. The length is at least 1.
        for (int i = rnd.Int(1, 300); i > 0; --i) blob += static_cast<char>(rnd.Int(0, 255));
        many->AddItemBase64Str(blob);
        // The six values go as six parameters.
        for (int32_t i = 0; i < many->Count(); ++i) {
            const TRpcArrayItem& item = *many->GetItems(i);
            // The parameters are read back from the array, so what is sent and what is expected
            // come from one source. Each type needs its own client call.
            switch (item.GetDataType()) {
                case dtInteger:
                    client.addParam(item.GetAsInteger());
                    break;
                case dtBoolean:
                    client.addParam(item.GetAsBoolean());
                    break;
                case dtString:
                    client.addParam(item.GetAsString());
                    break;
                case dtFloat:
                    client.addParam(item.GetAsFloat());
                    break;
                case dtDateTime:
                    client.addParamDateTime(item.GetAsDateTime());
                    break;
                // Base64 is the only type left of the six put in above. A further type added to
                // the array needs its own case, or it would be read as base64 here.
                default:
                    client.addParamBase64Raw(item.GetAsBase64Raw());
                    break;
            }
        }
        // The method returns its parameters as one array, so the answer can be compared with the
        // array they were taken from.
        EXPECT_EQ(test::Canonical(*call("manyTypesTest")), test::CanonicalOf(many));

        IRpcArrayRef strings(new TRpcArray);
        for (int i = rnd.Int(100, 200); i > 0; --i)
            strings->AddItem(std::string_view(rnd.Text(rnd.Int(1, 20))));
        client.addParam(strings);
        // With at least 100 strings the first and the last are separate items, so mixing up the
        // two ends would be noticed.
        EXPECT_EQ(call("moderateSizeArrayCheck")->GetAsString(),
                  strings->GetItems(0)->GetAsString() +
                      strings->GetItems(strings->Count() - 1)->GetAsString());

        IRpcStructRef calendar(new TRpcStruct);
        // Drawn before the loops and placed only at 2000/04/01, one of 27 days. The other 26 get
        // structs of their own, so a lookup that takes a wrong path will most likely give another
        // sum.
        const IRpcStructRef day = rnd.StoogeStruct();
        for (const char* y : {"1999", "2000", "2001"}) {
            IRpcStructRef year(new TRpcStruct);
            for (const char* m : {"03", "04", "05"}) {
                IRpcStructRef month(new TRpcStruct);
                // The keys are turned into std::string for the test below because == on two char
                // pointers would compare addresses and not text.
                for (const char* d : {"01", "02", "30"})
                    month->AddItem(d, std::string(y) == "2000" && std::string(m) == "04" &&
                                              std::string(d) == "01"
                                          ? day
                                          : rnd.StoogeStruct());
                year->AddItem(m, month);
            }
            calendar->AddItem(y, year);
        }
        client.addParam(calendar);
        EXPECT_EQ(call("nestedStructTest")->GetAsInteger(), Stooges(day));

        // The range keeps the largest product, 100000 * 1000 = 100000000, well inside 32 bits.
        // Negative values are covered too.
        const int32_t n = rnd.Int(-100000, 100000);
        client.addParam(n);
        const IRpcStructRef times = call("simpleStructReturnTest")->GetAsStruct();
        EXPECT_EQ(times->GetKeys("times10")->GetAsInteger(), n * 10);
        EXPECT_EQ(times->GetKeys("times100")->GetAsInteger(), n * 100);
        EXPECT_EQ(times->GetKeys("times1000")->GetAsInteger(), n * 1000);
    }
}

}  // namespace
}  // namespace vlx
