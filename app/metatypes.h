#pragma once

// Registers the enumerations that travel through queued connections.
void registerMetaTypes();
