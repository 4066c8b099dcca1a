#pragma once
// The objects' share of the schema upgrade: what its early patches repair
// through the objects that own the rows, handed to UpgradeDb::upgrade by
// the start-up.

#include "server/Maintenance/UpgradeDb.h"

UpgradeDb::Repairs schemaRepairs();
