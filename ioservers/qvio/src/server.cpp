// libqvio.so's entry points: its classes and type library, filed under the servers' category.
#include "gpib_object.h"
#include "ioservers/server_entry.h"
#include "rs232_object.h"

COM_MODULE()

namespace qvio {
namespace {

const com::ClassEntry kClasses[] = {
    ioservers::io_class(CLSID_QVGPIBMess, "QVIO.GPIB.1", "QVIO.GPIB", "QVGPIBMess Class",
                        &gpib_factory),
    ioservers::io_class(CLSID_QVRS232Mess, "QVIO.RS232.1", "QVIO.RS232", "QVRS232Mess Class",
                        &rs232_factory),
};
const com::TypeLibEntry kTypeLib =
    ioservers::type_library(LIBID_QVIOLib, "QVIOLib", kQVIOLibHelp, ioservers::kQVIOLibInterfaces);

}  // namespace
const com::ServerEntry kServer{kClasses, &kTypeLib, &ioservers::kCategory, &kClasses};
}  // namespace qvio

COM_SERVER_ENTRY_POINTS(qvio::kServer)
