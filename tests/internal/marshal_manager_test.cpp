// The marshal manager: registration, resolution on demand and in name order,
// ids, failure texts, and what stays pending or resolved after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "marshal/marshal_manager.h"
#include "ravlin/marshal.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

// The same ending serves a missing type and a recursive one. A type leaves the pending set before
// it is resolved and becomes known after that, so a request for it in between finds as little as a
// request for an unknown name.
const std::string undefined = " which isn't defined (or is recursively used).";

// A resolver that records its calls and returns a fixed result or throws.
class ScriptedResolver : public IMarshalResolve {
  public:
    // logicError throws std::invalid_argument, which derives from std::logic_error; other throws
    // an int, which no handler for std::exception catches.
    enum class Outcome { marshaller, null, logicError, other };
    ScriptedResolver(std::string name, std::vector<std::string>* log,
                     Outcome outcome = Outcome::marshaller)
        : name_(std::move(name)), log_(log), outcome_(outcome), result_("Scripted") {
        result_.description().addBool("b", 0);
    }
    IMarshaller* resolve(IMarshalManager*) override {
        // Logged before the outcome is chosen, so calls that fail are counted as well and a test
        // can see that a resolver was not asked twice.
        log_->push_back(name_);
        switch (outcome_) {
            case Outcome::null:
                return nullptr;
            case Outcome::logicError:
                throw std::invalid_argument("scripted failure of " + name_);
            case Outcome::other:
                throw 42;
            case Outcome::marshaller:
                break;
        }
        // The result is a member of the resolver, and lookups hand out this same address. The
        // resolver therefore has to live as long as the manager's results are used.
        return &result_;
    }
    TestDescription& result() { return result_; }

  private:
    std::string name_;
    // Shared by the resolvers of a test, so the entries show the order of calls across them. The
    // vector belongs to the test and must outlive them.
    std::vector<std::string>* log_;
    Outcome outcome_;
    TestDescription result_;
};

// Alpha uses Beta, Beta uses Gamma; Gamma is a plain structure.
class MarshalManagerChain : public testing::Test {
  protected:
    // Members refer to other types by name, so nothing is linked until a manager resolves the set.
    // In memory Beta has the int at 0 and the flag at 4; on the wire it takes two bytes for 0 to
    // 1000 and one for the flag.
    MarshalManagerChain() : alpha_("Alpha"), beta_("Beta"), gamma_("Gamma") {
        alpha_.description().addSomeType("Beta", "beta", 0);
        beta_.description().addSomeType("Gamma", "gamma", 0).addBool("flag", 4);
        gamma_.description().addInt("value", 0, 0, 1000);
    }
    MarshalManager manager_;
    TestDescription alpha_;
    TestDescription beta_;
    TestDescription gamma_;
};

TEST_F(MarshalManagerChain, ResolvesInAnyRegistrationOrder) {
    // std::next_permutation returns false after the last arrangement in sorted order, so starting
    // from 0, 1, 2 is what makes the loop visit all six orders.
    int order[] = {0, 1, 2};
    do {
        MarshalManager manager;
        // Fresh copies for each order, because resolving writes the marshaller pointers into the
        // members. The fixture's own descriptions stay unresolved, and a link left from an earlier
        // round cannot hide a failure.
        TestDescription alpha(alpha_), beta(beta_), gamma(gamma_);
        TestDescription* types[] = {&alpha, &beta, &gamma};
        for (int i : order) manager.registerMarshaller(types[i]->name(), 0, types[i]);
        ASSERT_EQ(manager.resolve(), nullptr);
        EXPECT_EQ(manager.marshallerCount(), 3u);
        EXPECT_EQ(alpha.members()[0].marshaller, &beta);
        EXPECT_EQ(beta.members()[0].marshaller, &gamma);
        // Beta's members end at byte 5 and the expected size is 8, so an instance is rounded up
        // for alignment. The largest wire form stays at 2 + 1 = 3 bytes, without padding.
        EXPECT_EQ(alpha.instanceSize(), 8u);
        EXPECT_EQ(alpha.maxMarshalledSize(), 3u);
    } while (std::next_permutation(std::begin(order), std::end(order)));
}

TEST_F(MarshalManagerChain, TypeUsedByAnotherResolvesOnDemandWithItsId) {
    manager_.registerMarshaller("Alpha", 0, &alpha_);
    manager_.registerMarshaller("Beta", 7, &beta_);
    manager_.registerMarshaller("Gamma", 0, &gamma_);
    // Alpha comes first by name and pulls in Beta, which pulls in Gamma. Beta is thus resolved
    // from inside another resolution and not by the start-up loop, and its id 7 must be recorded
    // on that path too.
    ASSERT_EQ(manager_.resolve(), nullptr);
    EXPECT_EQ(manager_.marshallerById(7), &beta_);
    EXPECT_EQ(beta_.id(), 7);
    // Id 0 means none: found by name only.
    EXPECT_EQ(manager_.marshallerByName("Gamma"), &gamma_);
    EXPECT_EQ(gamma_.id(), 0);
    // Two types were registered with id 0, and looking up 0 still finds neither of them.
    EXPECT_EQ(manager_.marshallerById(0), nullptr);
    EXPECT_EQ(manager_.marshallerById(8), nullptr);
}

TEST_F(MarshalManagerChain, FailuresCarryTheChainOfTypesBeingResolved) {
    // Registered under the name Beta beside alpha_, this closes the circle: Alpha asks for Beta,
    // which asks for Alpha while Alpha is still being resolved.
    TestDescription loop("Beta");  // a Beta that uses Alpha
    loop.description().addSomeType("Alpha", "alpha", 0);
    TestDescription self("Alpha");
    self.description().addSomeType("Alpha", "alpha", 0);
    // A chain of three in which the last type asks for a name nobody registered, so the failure
    // happens two levels below the start-up loop.
    TestDescription toBeta("Alpha"), toGamma("Beta"), toMissing("Gamma");
    toBeta.description().addSomeType("Beta", "b", 0);
    toGamma.description().addSomeType("Gamma", "g", 0);
    toMissing.description().addSomeType("Missing", "m", 0);
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, IMarshalResolve*>> registrations;
        std::string text;
    };
    // Each type resolved on demand puts one "While resolving" line in front of the text, the
    // outermost first. The type the start-up loop began with gets no such line: with Alpha, Beta
    // and Gamma nested, the text names Beta and then Gamma before the failure itself.
    const Case cases[] = {
        {"cycle",
         {{"Alpha", &alpha_}, {"Beta", &loop}},
         "While resolving marshaller for type: Beta\nMarshaller for type Beta uses type Alpha" +
             undefined},
        {"uses itself",
         {{"Alpha", &self}},
         "Marshaller for type Alpha uses type Alpha" + undefined},
        {"missing",
         {{"Alpha", &alpha_}, {"Beta", &beta_}},
         "While resolving marshaller for type: Beta\nMarshaller for type Beta uses type Gamma" +
             undefined},
        {"two levels deep",
         {{"Alpha", &toBeta}, {"Beta", &toGamma}, {"Gamma", &toMissing}},
         "While resolving marshaller for type: Beta\nWhile resolving marshaller for type: "
         "Gamma\nMarshaller for type Gamma uses type Missing" +
             undefined},
    };
    for (const Case& c : cases) {
        // A new manager for each case, while alpha_ serves two of them. A failed resolution
        // therefore has to leave a description in a state in which another manager can resolve it.
        MarshalManager manager;
        for (const auto& [name, resolver] : c.registrations) {
            manager.registerMarshaller(name, 0, resolver);
        }
        const char* text = manager.resolve();
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        // Everything on the way to the failure is dropped: neither pending nor resolved.
        EXPECT_EQ(manager.marshallerCount(), 0u) << c.what;
        EXPECT_EQ(manager.marshallerByName("Alpha"), nullptr) << c.what;
        EXPECT_EQ(manager.resolve(), nullptr) << c.what;
    }
}

TEST(MarshalManager, StartupWithNothingPendingSucceedsAlsoAfterAFailure) {
    MarshalManager manager;
    EXPECT_EQ(manager.resolve(), nullptr);
    std::vector<std::string> log;
    ScriptedResolver failing("Broken", &log, ScriptedResolver::Outcome::null);
    manager.registerMarshaller("Broken", 0, &failing);
    // The pointer is kept across the next call on purpose. If a successful resolve cleared or
    // released the text, the comparison at the end would fail.
    const char* failure = manager.resolve();
    EXPECT_STREQ(failure, "Marshaller for type Broken failed to resolve.");
    // Broken was dropped when it failed, so nothing is pending and the second call succeeds.
    EXPECT_EQ(manager.resolve(), nullptr);
    // A successful start-up keeps the previous failure's text.
    EXPECT_STREQ(failure, "Marshaller for type Broken failed to resolve.");
}

TEST(MarshalManager, ResolvesInByteWiseNameOrder) {
    MarshalManager manager;
    std::vector<std::string> log;
    // In ASCII the order is A (41), B (42), _ (5F), a (61), b (62). A comparison that ignored case
    // would mix the letters, and one on signed bytes would put the name starting with C3 first
    // instead of last.
    ScriptedResolver b("b", &log), B("B", &log), a("a", &log), A("A", &log), under("_", &log);
    // Bytes compare unsigned: a UTF-8 name sorts after every ASCII one.
    ScriptedResolver accented("\xC3\xA9", &log);
    // The registration order differs from the expected order, so the log cannot match by simply
    // following the calls.
    manager.registerMarshaller("\xC3\xA9", 0, &accented);
    manager.registerMarshaller("b", 0, &b);
    manager.registerMarshaller("B", 0, &B);
    manager.registerMarshaller("_", 0, &under);
    manager.registerMarshaller("a", 0, &a);
    manager.registerMarshaller("A", 0, &A);
    ASSERT_EQ(manager.resolve(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "_", "a", "b", "\xC3\xA9"}));
    EXPECT_EQ(manager.marshallerCount(), 6u);
}

TEST(MarshalManager, FailureTextsOfTheStartupLoop) {
    struct Case {
        ScriptedResolver::Outcome outcome;
        const char* text;
    };
    // At the top level a logic error is reported with its own text and no line naming the type.
    // What is thrown without being a standard exception has no text to show, so a fixed sentence
    // stands in for it.
    const Case cases[] = {
        {ScriptedResolver::Outcome::null, "Marshaller for type Bad failed to resolve."},
        {ScriptedResolver::Outcome::logicError, "scripted failure of Bad"},
        {ScriptedResolver::Outcome::other,
         "Unknown exception thrown during MarshalManager::resolve()."},
    };
    for (const Case& c : cases) {
        MarshalManager manager;
        std::vector<std::string> log;
        // Bad sorts before Later, so the failure comes while Later is still waiting.
        ScriptedResolver bad("Bad", &log, c.outcome), later("Later", &log);
        manager.registerMarshaller("Bad", 0, &bad);
        manager.registerMarshaller("Later", 0, &later);
        EXPECT_STREQ(manager.resolve(), c.text);
        // The failed registration is gone; the untouched one is still pending.
        EXPECT_EQ(manager.marshallerCount(), 0u);
        // A pending name would be resolved by this lookup. The log at the end has Bad just once,
        // which shows that the failed registration was not tried again.
        EXPECT_EQ(manager.marshallerByName("Bad"), nullptr);
        // A failure ends the call at once. Calling resolve again carries on with what is left,
        // here Later, and the count goes from 0 to 1 because pending types are not part of it.
        EXPECT_EQ(manager.resolve(), nullptr);
        EXPECT_EQ(manager.marshallerCount(), 1u);
        EXPECT_EQ(log, (std::vector<std::string>{"Bad", "Later"}));
    }
}

TEST(MarshalManager, EachFailureReplacesTheText) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver first("First", &log, ScriptedResolver::Outcome::null);
    ScriptedResolver second("Second", &log, ScriptedResolver::Outcome::logicError);
    manager.registerMarshaller("First", 0, &first);
    manager.registerMarshaller("Second", 0, &second);
    EXPECT_STREQ(manager.resolve(), "Marshaller for type First failed to resolve.");
    // Each call stops at its first failure, so the second one is reported by the second call. A
    // caller that wants to keep the earlier text has to copy it before calling resolve again.
    EXPECT_STREQ(manager.resolve(), "scripted failure of Second");
}

TEST(MarshalManager, DuplicatePendingNameIsRefusedAndTheFirstStays) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver first("first", &log), second("second", &log);
    manager.registerMarshaller("Type", 1, &first);
    EXPECT_EQ(
        thrown_text<std::invalid_argument>([&] { manager.registerMarshaller("Type", 2, &second); }),
        "Duplicate marshaller found for type: Type");
    ASSERT_EQ(manager.resolve(), nullptr);
    EXPECT_EQ(manager.marshallerByName("Type"), &first.result());
    // The refused registration leaves nothing behind, not even its id.
    EXPECT_EQ(manager.marshallerById(2), nullptr);
}

TEST(MarshalManager, ResolvedNameAndRepeatedIdAreReplacedByALaterRegistration) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver first("first", &log), second("second", &log), other("other", &log);
    manager.registerMarshaller("Type", 3, &first);
    ASSERT_EQ(manager.resolve(), nullptr);
    // The name is free again because its first registration is no longer pending. The same call
    // made before resolve would be refused as a duplicate.
    manager.registerMarshaller("Type", 3, &second);
    manager.registerMarshaller("Other", 3, &other);
    ASSERT_EQ(manager.resolve(), nullptr);
    // The newer result takes the place of the old one under the same name. Pointers obtained
    // earlier still lead to the first result.
    EXPECT_EQ(manager.marshallerByName("Type"), &second.result());
    // "Type" resolves after "Other", so its id entry is the last one.
    EXPECT_EQ(manager.marshallerById(3), &second.result());
    // The count follows names and not ids: Type and Other share id 3 and still make two.
    EXPECT_EQ(manager.marshallerCount(), 2u);
}

TEST(MarshalManager, LookupByNameResolvesOnceAndEntersANullResult) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver good("Good", &log), null("Null", &log, ScriptedResolver::Outcome::null);
    manager.registerMarshaller("Good", 4, &good);
    manager.registerMarshaller("Null", 5, &null);
    // No call to resolve is needed first; asking for a pending name resolves it and sets its id,
    // as the check for 4 below shows.
    IMarshaller* found = manager.marshallerByName("Good");
    EXPECT_EQ(found, &good.result());
    EXPECT_EQ(manager.marshallerByName("Good"), found);
    EXPECT_EQ(found->id(), 4);
    EXPECT_EQ(manager.marshallerByName("Null"), nullptr);
    // The null result was entered, so this second lookup answers from the table. The log shows one
    // call for Null, not two.
    EXPECT_EQ(manager.marshallerByName("Null"), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"Good", "Null"}));
    // The entry with the null result is counted too, so the count can be higher than the number of
    // usable marshallers.
    EXPECT_EQ(manager.marshallerCount(), 2u);
    EXPECT_EQ(manager.marshallerByName("Unknown"), nullptr);
    EXPECT_EQ(manager.marshallerByName(nullptr), nullptr);

    // A description using the type whose resolution gave null reports it as not defined.
    TestDescription user("User");
    user.description().addSomeType("Null", "n", 0);
    // User is resolved directly with the manager and was not registered with it. The manager
    // answers null for Null, as it does for an unknown name, hence the same text.
    EXPECT_EQ(thrown_text<std::logic_error>([&] { user.resolve(&manager); }),
              "Marshaller for type User uses type Null" + undefined);
}

TEST(MarshalManager, LookupByNameWrapsALogicErrorAndLetsOthersPass) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver logic("Logic", &log, ScriptedResolver::Outcome::logicError);
    ScriptedResolver other("Other", &log, ScriptedResolver::Outcome::other);
    manager.registerMarshaller("Logic", 0, &logic);
    manager.registerMarshaller("Other", 0, &other);
    // A lookup adds the line with the type's name, unlike the start-up loop, which returns the
    // bare text for the type it starts with.
    EXPECT_EQ(thrown_text<std::logic_error>([&] { manager.marshallerByName("Logic"); }),
              "While resolving marshaller for type: Logic\nscripted failure of Logic");
    // The lookup does not translate an exception that is no logic error, so the caller receives
    // the int itself. The start-up loop would have turned it into a text.
    EXPECT_THROW(manager.marshallerByName("Other"), int);
    // Both were taken out of pending and dropped.
    EXPECT_EQ(manager.marshallerByName("Logic"), nullptr);
    EXPECT_EQ(manager.marshallerByName("Other"), nullptr);
    EXPECT_EQ(manager.marshallerCount(), 0u);
}

TEST(MarshalManager, RegistrationNeedsANameAndAResolver) {
    MarshalManager manager;
    std::vector<std::string> log;
    ScriptedResolver resolver("r", &log);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { manager.registerMarshaller(nullptr, 1, &resolver); }),
              "A marshaller can only be registered under a type name.");
    EXPECT_EQ(
        thrown_text<std::invalid_argument>([&] { manager.registerMarshaller("Type", 1, nullptr); }),
        "Null marshaller registered for type: Type");
    // Neither refused registration may remain pending: resolve finds nothing to do, and the empty
    // log shows that the resolver was not asked.
    EXPECT_EQ(manager.resolve(), nullptr);
    EXPECT_EQ(manager.marshallerCount(), 0u);
    EXPECT_TRUE(log.empty());
}

// Code that asks for the process-wide manager at different times must see the same registrations,
// so the address may not change between calls.
TEST(MarshalManager, InstanceIsOneProcessWideManager) {
    EXPECT_EQ(IMarshalManager::instance(), IMarshalManager::instance());
    EXPECT_NE(IMarshalManager::instance(), nullptr);
}

}  // namespace
