// The module's entry points, its one class, its type library's keys and the category.
#include "nigpib_mess.h"

COM_MODULE()

namespace qvni488 {
namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_NIGPIBMess, "NI488.GPIB.1", "NI488.GPIB", "NIGPIBMess Class", "Both",
     &com::ClassFactory<NIGPIBMess>::instance},
};
const com::DispatchTable* const kInterfaces[] = {
    &ioservers::kIComponentTable,  &ioservers::kIIOTable,       &ioservers::kIIOGPIBTable,
    &ioservers::kIInitializeTable, &ioservers::kIIOEventsTable, &ioservers::kILogTable,
    &ioservers::kIReadTable,       &ioservers::kIFieldsTable,   &ioservers::kIWriteTable,
};
const com::TypeLibEntry kTypeLib{
    &LIBID_NI488IOLib, 1, 0, 0x409, "NI488IOLib", kNI488IOLibHelp, "qvioutil.hlp", kInterfaces};
const com::CategoryEntry kCategory{&CATID_ActiveXIOForInstruments, ioservers::kCategoryDescription};
const com::ServerEntry kServer{kClasses, &kTypeLib, &kCategory, &kClasses};

}  // namespace
}  // namespace qvni488

COM_SERVER_ENTRY_POINTS(qvni488::kServer)
