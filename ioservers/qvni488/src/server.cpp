// The module's entry points: its one class and its type library, filed under the servers'
// category.
#include "ioservers/server_entry.h"
#include "nigpib_mess.h"

COM_MODULE()

namespace qvni488 {
namespace {

const com::ClassEntry kClasses[] = {
    ioservers::io_class(CLSID_NIGPIBMess, "NI488.GPIB.1", "NI488.GPIB", "NIGPIBMess Class",
                        &com::ClassFactory<NIGPIBMess>::instance),
};
const com::TypeLibEntry kTypeLib = ioservers::type_library(
    LIBID_NI488IOLib, "NI488IOLib", kNI488IOLibHelp, ioservers::kGPIBLibInterfaces);
const com::ServerEntry kServer{kClasses, &kTypeLib, &ioservers::kCategory, &kClasses};

}  // namespace
}  // namespace qvni488

COM_SERVER_ENTRY_POINTS(qvni488::kServer)
