// Compiled plans: a resolved description flattened into steps that a tight loop runs.
//
// Each step stands for one member. The built-in member kinds become steps whose constants
// were read from their marshallers once; members of described types and marshallers the
// host wrote become calls through the marshaller, as before. A plan runs only the success
// path: at the first member that would fail (a value out of range, too little room or data,
// a member changed since the plan was compiled) it hands the rest of the structure to the
// member-by-member path from that member on, which therefore decides every error, its text
// and the block's state exactly as it always has.
#ifndef RAVLIN_MARSHAL_PLAN_H
#define RAVLIN_MARSHAL_PLAN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ravlin/marshal.h"
#include "storage_attachment.h"

namespace marshaller {

// The integer and float steps carry their field width in the operation, so that each runs
// as a few fixed stores or loads.
enum class Op : std::uint8_t {
    Int1,
    Int2,
    Int3,
    Int4,
    Uint1,
    Uint2,
    Uint3,
    Uint4,
    Uint64,
    Float1,
    Float2,
    Float3,
    Float4,
    Double,
    Bool,
    String,
    Array,
    Call
};

inline Op widened(Op first, unsigned int bytes) {
    return static_cast<Op>(static_cast<unsigned int>(first) + bytes - 1);
}

// One cache line per step.
struct alignas(64) Step {
    Op op = Op::Call;
    // The field's width: the value, the float's index, the string's prefix, the array's count.
    std::uint8_t bytes = 0;
    // Int: the range. Float: the last step index marshal sends (N - 1) and the last that
    // demarshal reads (N). Array: min holds where the count lies, in bytes from the first
    // element.
    std::int32_t min = 0;
    std::int32_t max = 0;
    // Array: the element step in Plan::elements.
    unsigned int element = 0;
    // The marshaller the step was compiled from; a member that no longer has it hands over.
    IMarshaller* marshaller = nullptr;
    std::uint64_t limit = 0;  // Uint, Uint64: the largest value; String, Array: the largest count
    float low = 0;            // Float: the range and step
    float high = 0;
    float precision = 0;
    unsigned int stride = 0;  // Array: bytes from one element to the next
    double inverse = 0;
    double slack = 0;
};

// Counts the changes of form of built-in marshallers anywhere in the process: every
// IntMarshaller::setRange and every copy assignment of a marshaller (through IMarshaller's
// operator=, which each built-in class's assignment calls). A plan copies its members' forms
// once, so it checks them again whenever this count has moved since it last looked: a plan
// never runs a form its marshallers no longer have.
extern std::atomic<std::uint32_t> form_changes;

inline void note_form_change() {
    form_changes.fetch_add(1, std::memory_order_relaxed);
}

struct Plan {
    unsigned int memberCount = 0;
    // The count of form changes when the steps were last found to match their marshallers.
    mutable std::atomic<std::uint32_t> seen{0};
    // A member's form changed since the plan was compiled: it runs no more, and the
    // description goes member by member until it is resolved again.
    mutable std::atomic<bool> stale{false};
    // The most bytes the structure can take when every step is built in, else 0: with that
    // much room left, marshal checks no room step by step.
    unsigned int room = 0;
    std::vector<Step> steps;
    std::vector<Step> elements;
};

// Compiles the members of a description whose every member has its marshaller and
// attaches the plan to the members' storage; without a plan the description runs member by
// member. TypeMarshal::marshal and demarshal (in plan.cpp) run the plan.
void compile_plan(MemberDescVector& members);

// `plan` if its steps still have the forms of their marshallers, else null (and the plan
// marked stale). Runs only after a form changed somewhere, so it may take its time.
const Plan* recheck_plan(const Plan& plan, const MemberDescVector& members);

// The plan attached to `members` when it is known to describe them as they are, without
// looking at the forms again: null also when it might not.
inline const Plan* checked_plan(const MemberDescVector& members) {
    const auto* plan = static_cast<const Plan*>(attachment(members));
    if (plan == nullptr || plan->memberCount != members.size_ ||
        plan->seen.load(std::memory_order_relaxed) !=
            form_changes.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return plan;
}

// The plan attached to `members`, if it still describes them as they are.
inline const Plan* current_plan(const MemberDescVector& members) {
    const auto* plan = static_cast<const Plan*>(attachment(members));
    if (plan == nullptr || plan->memberCount != members.size_) return nullptr;
    if (plan->seen.load(std::memory_order_relaxed) !=
        form_changes.load(std::memory_order_relaxed)) {
        return recheck_plan(*plan, members);
    }
    return plan;
}

// The member-by-member path from member `first` on, for a structure whose bytes began at
// `start`: each member through its own marshaller, the block back at `start` when one fails.
unsigned int marshal_members(const MemberDescVector& members, unsigned int first,
                             const char* typeName, const void* instance, Block& block,
                             unsigned int start);
unsigned int demarshal_members(const MemberDescVector& members, unsigned int first,
                               const char* typeName, Block& block, void* instance,
                               unsigned int start);

// Rethrows the std::invalid_argument being handled, a value refused inside `member` of the
// description `typeName` (in its element `*element` when not null), as a MemberError that
// names the member: "spots[1].x".
[[noreturn]] void throw_member_error(const char* typeName, const MemberDesc& member,
                                     const std::uint32_t* element);
// Rethrows the std::invalid_argument being handled, refused in element `element` of an array,
// as a MemberError whose path starts at the element ("[1].x"); its member adds the rest.
[[noreturn]] void throw_element_error(std::uint32_t element);

}  // namespace marshaller

#endif
