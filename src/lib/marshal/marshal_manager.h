// The process-wide registry of named marshallable types.
#ifndef RAVLIN_MARSHAL_MARSHAL_MANAGER_H
#define RAVLIN_MARSHAL_MARSHAL_MANAGER_H

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "ravlin/marshal.h"

namespace marshaller {

// Registrations wait in pending_ until startup() or a lookup by name resolves
// them; a type under resolution is in no map, which is how cycles are found.
// The manager owns neither the marshallers nor the resolvers it refers to.
class MarshalManager : public IMarshalManager {
  public:
    MarshalManager();
    ~MarshalManager();
    MarshalManager(const MarshalManager&) = delete;
    MarshalManager& operator=(const MarshalManager&) = delete;

    void registerMarshaller(const char* typeName, int id, IMarshalResolve* resolver) override;
    IMarshaller* marshallerById(int id) override;
    IMarshaller* marshallerByName(const char* typeName) override;
    unsigned int marshallerCount() override;

    // Resolves every pending registration in name order; null on success, else the text of
    // the failure (kept in error_).
    const char* resolve();

  private:
    struct Pending {
        int id;
        IMarshalResolve* resolver;
    };
    // Keys compare byte by byte, which fixes the order of start-up.
    using NameMap = std::map<std::string, IMarshaller*, std::less<>>;
    using PendingMap = std::map<std::string, Pending, std::less<>>;

    void enter(const std::string& typeName, int id, IMarshaller* resolved);

    std::map<int, IMarshaller*> byId_;
    NameMap byName_;
    PendingMap pending_;
    std::string error_;
};

}  // namespace marshaller

#endif
