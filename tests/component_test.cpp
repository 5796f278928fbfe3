// The component base: ownership, names, and published properties restored
// from and stored into the settings store.
#include "platform/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Classes.h"

namespace vlx {
namespace {

// A component that logs its destruction and the order of its setters.
class TProbe : public TComponent {
public:
    // The owner may be null, which makes the probe a root its creator must destroy. A probe with
    // an owner is destroyed by that owner unless it is deleted first.
    TProbe(TComponent* owner, std::string name, std::vector<std::string>* log)
        : TComponent(owner), Log(log) {
        SetName(std::move(name));
    }
    ~TProbe() override {
        // The base part is still alive in this body, so GetName still works. The line is written
        // before the base destructor runs, which is why an owner's entry comes before those of the
        // components it owns.
        if (Log) Log->push_back("~" + GetName());
    }

    std::span<const TPropertyInfo> GetPublishedProperties() const override {
        // The array is static because the returned span only points at it. The order of the
        // entries matters: it is the order in which ReadSettings calls the setters, and the tests
        // below compare it.
        static const TPropertyInfo kProperties[] = {
            {"Port", TPropertyKind::pkInteger,
             [](const TComponent& c) -> TPropertyValue { return Self(c).Port; },
             [](TComponent& c, const TPropertyValue& v) {
                 // std::get throws std::bad_variant_access when the value holds another
                 // alternative, so each setter relies on receiving the kind declared in its entry.
                 Self(c).Port = std::get<int32_t>(v);
                 Self(c).Note("Port");
             }},
            {"Enabled", TPropertyKind::pkBoolean,
             [](const TComponent& c) -> TPropertyValue { return Self(c).Enabled; },
             [](TComponent& c, const TPropertyValue& v) {
                 Self(c).Enabled = std::get<bool>(v);
                 Self(c).Note("Enabled");
             }},
            {"Title", TPropertyKind::pkString,
             [](const TComponent& c) -> TPropertyValue { return Self(c).Title; },
             [](TComponent& c, const TPropertyValue& v) {
                 Self(c).Title = std::get<std::string>(v);
                 Self(c).Note("Title");
             }},
        };
        return kProperties;
    }

    int32_t Port = 80;
    bool Enabled = false;
    std::string Title = "none";
    // Not owned and may be null, which turns logging off. Otherwise the vector must outlive the
    // probe, since the destructor still writes to it.
    std::vector<std::string>* Log;

private:
    // The cast is unchecked. It holds because only a TProbe returns this table, so the accessors
    // must be called with the component that supplied them.
    static TProbe& Self(TComponent& c) { return static_cast<TProbe&>(c); }
    static const TProbe& Self(const TComponent& c) { return static_cast<const TProbe&>(c); }
    void Note(const char* what) {
        if (Log) Log->push_back(GetName() + "." + what);
    }
};

// A and B belong to Root, and A1 belongs to A, so the log shows both the order among siblings and
// the descent into a nested owner.
TEST(ComponentTest, AnOwnerDestroysItsComponentsLastFirst) {
    std::vector<std::string> log;
    auto* root = new TProbe(nullptr, "Root", &log);
    auto* a = new TProbe(root, "A", &log);
    new TProbe(root, "B", &log);
    new TProbe(a, "A1", &log);
    EXPECT_EQ(root->ComponentCount(), 2);
    EXPECT_EQ(root->Components(0), a);
    EXPECT_EQ(a->GetOwner(), root);
    // The lower-case "b" finds "B": lookup by name ignores letter case.
    EXPECT_EQ(root->FindComponent("b")->GetName(), "B");
    EXPECT_EQ(root->FindComponent("A1"), nullptr);  // owned by A, not by Root
    EXPECT_THROW(root->Components(2), EListError);
    EXPECT_THROW(root->Components(-1), EListError);
    delete root;
    // Root logs itself first, then its components go from last to first: B, then A. A1 follows ~A
    // because A destroys it only after its own destructor body has run.
    EXPECT_EQ(log, (std::vector<std::string>{"~Root", "~B", "~A", "~A1"}));
}

TEST(ComponentTest, DestroyingAnOwnedComponentTakesItOffItsOwner) {
    std::vector<std::string> log;
    // Declared after the log, so it is destroyed before it: B still appends its line when root
    // goes out of scope. Root itself has no log.
    TProbe root(nullptr, "Root", nullptr);
    auto* a = new TProbe(&root, "A", &log);
    new TProbe(&root, "B", &log);
    delete a;
    // B moves from index 1 to index 0. Had A stayed in the list, root would delete it a second
    // time on its own destruction.
    ASSERT_EQ(root.ComponentCount(), 1);
    EXPECT_EQ(root.Components(0)->GetName(), "B");
    EXPECT_EQ(root.FindComponent("A"), nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"~A"});
}

// Title is stored before Port, yet the log shows Port first: the property table sets the order,
// not the settings. Enabled exists only under another component's name, so its setter is not
// called and the default stays.
TEST(ComponentTest, StoredValuesAreAppliedInDeclaredOrderAndMissingOnesKept) {
    std::vector<std::string> log;
    TProbe p(nullptr, "Server", &log);
    TComponentSettings s;
    s.SetValue("Server", "Title", std::string("t"));
    s.SetValue("server", "PORT", 8080);  // names ignore letter case
    s.SetValue("Other", "Enabled", true);
    p.ReadSettings(s);
    EXPECT_EQ(p.Port, 8080);
    EXPECT_FALSE(p.Enabled);
    EXPECT_EQ(p.Title, "t");
    EXPECT_EQ(log, (std::vector<std::string>{"Server.Port", "Server.Title"}));
}

// Port is declared before Enabled and is already 1 when the integer given for the boolean raises.
// Nothing is rolled back, and Title, declared later, keeps its default "none".
TEST(ComponentTest, AValueOfTheWrongKindRaisesAfterTheEarlierPropertiesApplied) {
    TProbe p(nullptr, "Server", nullptr);
    TComponentSettings s;
    s.SetValue("Server", "Port", 1);
    s.SetValue("Server", "Enabled", 1);
    s.SetValue("Server", "Title", std::string("x"));
    try {
        p.ReadSettings(s);
        // FAIL returns from the test, so the checks after the catch block run only when the
        // expected exception came.
        FAIL();
    } catch (const EPropertyError& e) {
        EXPECT_STREQ(e.what(), "Invalid value for property Server.Enabled");
    }
    EXPECT_EQ(p.Port, 1);
    EXPECT_EQ(p.Title, "none");
}

TEST(ComponentTest, WrittenSettingsHoldEveryPropertyAndSurviveTheTextForm) {
    struct Case {
        int32_t Port;
        bool Enabled;
        std::string Title;
    };
    // The values cover both ends of the integer range, empty text, outer blanks, and quotes, '='
    // and '#' inside text, which must not be taken for syntax.
    const Case cases[] = {
        {8080, true, "plain"},
        {INT32_MIN, false, ""},
        {INT32_MAX, true, "it's 'quoted' = # x"},
        {0, false, " blanks kept "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        TProbe src(nullptr, "VLServer", nullptr);
        src.Port = c.Port;
        src.Enabled = c.Enabled;
        src.Title = c.Title;
        TComponentSettings written;
        src.WriteSettings(written);
        const std::string text = written.ToText();
        // The name must equal that of src, because values are stored under the component's name.
        // The probe starts with Port 80 and Title "none", which no case uses, so a value lost on
        // the way shows up.
        TProbe dst(nullptr, "VLServer", nullptr);
        dst.ReadSettings(TComponentSettings::FromText(text));
        EXPECT_EQ(dst.Port, c.Port);
        EXPECT_EQ(dst.Enabled, c.Enabled);
        EXPECT_EQ(dst.Title, c.Title);
        // Reading the text and writing it again must give the same text.
        EXPECT_EQ(TComponentSettings::FromText(text).ToText(), text);
    }
}

TEST(ComponentTest, TheTextFormReadsItsValueKinds) {
    // One text mixes a comment, an empty line, indentation, CR LF and LF endings, and '=' with and
    // without blanks around it. Booleans ignore letter case, and a doubled quote inside quoted
    // text stands for one quote.
    const auto s = TComponentSettings::FromText(
        "# a comment\n\n  VLServer.ListenPort = 8080\r\nVLServer.EnableIntrospection=TRUE\n"
        "VLServer.Active = false\nX.Neg = -12\nX.Text = 'a''b'\n");
    // A missing value gives a null pointer, so this stops the test before the lines below
    // dereference one.
    ASSERT_NE(s.FindValue("VLServer", "ListenPort"), nullptr);
    EXPECT_EQ(*s.FindValue("VLServer", "ListenPort"), TPropertyValue(8080));
    EXPECT_EQ(*s.FindValue("VLServer", "EnableIntrospection"), TPropertyValue(true));
    EXPECT_EQ(*s.FindValue("VLServer", "Active"), TPropertyValue(false));
    EXPECT_EQ(*s.FindValue("X", "Neg"), TPropertyValue(-12));
    EXPECT_EQ(*s.FindValue("X", "Text"), TPropertyValue(std::string("a'b")));
    EXPECT_EQ(s.FindValue("X", "Missing"), nullptr);
}

TEST(ComponentTest, MalformedSettingsTextNamesTheLine) {
    const struct {
        const char* Text;
        const char* Message;
    } cases[] = {
        {"A.B = 1\nno equals sign", "Settings line 2: missing '='"},
        {"NoDot = 1", "Settings line 1: expected Component.Property"},
        {".B = 1", "Settings line 1: expected Component.Property"},
        {"A. = 1", "Settings line 1: expected Component.Property"},
        {"A.B = 'open", "Settings line 1: unterminated text"},
        {"A.B = 'x' y", "Settings line 1: text after the closing quote"},
        {"A.B = 12a", "Settings line 1: not a value"},
        {"A.B =", "Settings line 1: not a value"},
        {"A.B = -", "Settings line 1: not a value"},
        {"A.B = 2147483648", "Settings line 1: integer out of range"},
        {"A.B = 99999999999999999999999", "Settings line 1: integer out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        try {
            TComponentSettings::FromText(c.Text);
            // Unlike FAIL, this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "parsed";
        } catch (const EPropertyError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
    // The lowest integer must be accepted although its digits without the sign exceed INT32_MAX.
    // The temporary settings live until the end of the full expression, so the pointer from
    // FindValue is still valid during the comparison.
    EXPECT_EQ(*TComponentSettings::FromText("A.B = -2147483648").FindValue("A", "B"),
              TPropertyValue(INT32_MIN));
}

TEST(ComponentTest, ReadingComponentSettingsReachesEveryOwnedComponentInCreationOrder) {
    std::vector<std::string> log;
    TProbe module(nullptr, "Module", &log);
    auto* first = new TProbe(&module, "First", &log);
    auto* second = new TProbe(first, "Second", &log);
    auto* third = new TProbe(&module, "Third", &log);
    // The text lists the components in the reverse of the expected order, so the log can only
    // match if the walk over the components decides it. Second belongs to First, not to the
    // module, so the walk has to go down more than one level.
    module.ReadComponentSettings(TComponentSettings::FromText(
        "Third.Port = 3\nSecond.Port = 2\nFirst.Port = 1\nModule.Enabled = True\n"));
    EXPECT_EQ(first->Port, 1);
    EXPECT_EQ(second->Port, 2);
    EXPECT_EQ(third->Port, 3);
    EXPECT_TRUE(module.Enabled);
    EXPECT_EQ(log, (std::vector<std::string>{"Module.Enabled", "First.Port", "Second.Port",
                                             "Third.Port"}));
    // With Log cleared, the four destructors write nothing.
    module.Log = first->Log = second->Log = third->Log = nullptr;
}

}  // namespace
}  // namespace vlx
