// SRQ and interrupt handlers: the trampolines drivers call, the handler-suspend counter and
// the drivers' enable callbacks.
//
// A driver gets a token, not the session's address, as the trampoline context: the slot and
// the session's generation packed into the pointer. The trampoline looks the token up under
// the shared table lock only to copy the handler, then calls it with no lock held, so an
// event racing iclose is dropped instead of reaching freed memory. A driver need not wait in
// close for a delivery under way; one that does is safe too, because iclose calls the
// driver's close with no library lock held.
#pragma once

#include <cstdint>

#include <vorn_driver.h>

namespace vorn {

class isess;

// The trampoline context of a session.
void* session_token(const isess& session);

void srq_trampoline(void* context);
void intr_trampoline(void* context, int32_t reason, int32_t secondary);

// driver_services entries.
void register_intr_callback(intr_enable_callback callback, int add);
void intr_enabled(int* enabled);

// The counter behind iintroff and iintron. Changing it and telling the drivers happen as
// one step, so the last value a driver heard always matches the counter.
void intr_suspend();
// 5 when handlers are not suspended.
int intr_resume();

}  // namespace vorn
