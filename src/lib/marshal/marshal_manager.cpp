// The process-wide registry of named marshallable types: registered, resolved, found by name or id.
#include "marshal_manager.h"

#include <stdexcept>

namespace marshaller {

MarshalManager::MarshalManager() = default;

MarshalManager::~MarshalManager() = default;

// Nothing is resolved here: the name is copied into pending_ with the id and the raw resolver
// pointer, so the resolver must still exist when resolve() or marshallerByName() reaches it.
void MarshalManager::registerMarshaller(const char* typeName, int id, IMarshalResolve* resolver) {
    if (typeName == nullptr) {
        throw std::invalid_argument("A marshaller can only be registered under a type name.");
    }
    if (resolver == nullptr) {
        throw std::invalid_argument(std::string("Null marshaller registered for type: ") +
                                    typeName);
    }
    if (pending_.find(typeName) != pending_.end()) {
        throw std::invalid_argument(std::string("Duplicate marshaller found for type: ") +
                                    typeName);
    }
    pending_.emplace(typeName, Pending{id, resolver});
}

// Sees resolved types only: a registration still in pending_ gives null, and so does id 0, which
// enter() does not file.
IMarshaller* MarshalManager::marshallerById(int id) {
    const auto found = byId_.find(id);
    return found != byId_.end() ? found->second : nullptr;
}

IMarshaller* MarshalManager::marshallerByName(const char* typeName) {
    if (typeName == nullptr) return nullptr;
    const auto resolved = byName_.find(typeName);
    if (resolved != byName_.end()) return resolved->second;
    const auto waiting = pending_.find(typeName);
    if (waiting == pending_.end()) return nullptr;

    // Out of pending_ while it resolves, so a type that uses itself finds nothing.
    const std::string name = waiting->first;
    // Name and registration are both copied before the erase, which destroys the entry they live
    // in.
    const Pending registration = waiting->second;
    pending_.erase(waiting);
    try {
        IMarshaller* result = registration.resolver->resolve(this);
        // A null result is filed too, so later lookups of the name return null without calling the
        // resolver again.
        enter(name, registration.id, result);
        return result;
    } catch (const std::logic_error& failure) {
        // Nested lookups each put their own line in front, so a failure deep in a chain of types
        // reads from the outermost name inwards.
        throw std::logic_error("While resolving marshaller for type: " + name + "\n" +
                               failure.what());
    }
}

unsigned int MarshalManager::marshallerCount() {
    return static_cast<unsigned int>(byName_.size());
}

const char* MarshalManager::resolve() {
    try {
        while (!pending_.empty()) {
            // Taken afresh each round, because a resolver may look up other types by name and so
            // erase their entries from pending_.
            const auto first = pending_.begin();
            const std::string name = first->first;
            const Pending registration = first->second;
            pending_.erase(first);
            IMarshaller* result = registration.resolver->resolve(this);
            if (result == nullptr) {
                error_ = "Marshaller for type " + name + " failed to resolve.";
                return error_.c_str();
            }
            enter(name, registration.id, result);
        }
        return nullptr;
    } catch (const std::logic_error& failure) {
        error_ = failure.what();
    } catch (...) {
        error_ = "Unknown exception thrown during MarshalManager::resolve().";
    }
    return error_.c_str();
}

void MarshalManager::enter(const std::string& typeName, int id, IMarshaller* resolved) {
    byName_[typeName] = resolved;
    // Id 0 means the type has no id and is found by name alone.
    if (id == 0) return;
    byId_[id] = resolved;
    if (resolved != nullptr) resolved->id_ = id;
}

}  // namespace marshaller

IMarshalManager* IMarshalManager::instance() {
    // Built on first use, so registrations made during static initialisation find it whatever
    // order the files start in.
    static marshaller::MarshalManager manager;
    return &manager;
}

const char* IMarshalManager::startup() {
    return static_cast<marshaller::MarshalManager*>(instance())->resolve();
}
