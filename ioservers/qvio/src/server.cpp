// libqvio.so's entry points: its classes, type library keys and category.
#include "gpib_object.h"
#include "rs232_object.h"

COM_MODULE()

namespace qvio {
namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_QVGPIBMess, "QVIO.GPIB.1", "QVIO.GPIB", "QVGPIBMess Class", "Both", &gpib_factory},
    {&CLSID_QVRS232Mess, "QVIO.RS232.1", "QVIO.RS232", "QVRS232Mess Class", "Both", &rs232_factory},
};
const com::DispatchTable* const kInterfaces[] = {
    &ioservers::kIComponentTable, &ioservers::kIIOTable,         &ioservers::kIIOGPIBTable,
    &ioservers::kIIORS232Table,   &ioservers::kIInitializeTable, &ioservers::kIIOEventsTable,
    &ioservers::kILogTable,       &ioservers::kIReadTable,       &ioservers::kIFieldsTable,
    &ioservers::kIWriteTable};
const com::TypeLibEntry kTypeLib{
    &LIBID_QVIOLib, 1, 0, 0x409, "QVIOLib", ioservers::kQVIOLibHelp, "qvioutil.hlp", kInterfaces};
const com::CategoryEntry kCategory{&CATID_ActiveXIOForInstruments, ioservers::kCategoryDescription};

}  // namespace
const com::ServerEntry kServer{kClasses, &kTypeLib, &kCategory, &kClasses};
}  // namespace qvio

COM_SERVER_ENTRY_POINTS(qvio::kServer)
