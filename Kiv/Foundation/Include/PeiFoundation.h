// What the module sees of the PEI Foundation: the services table, PPI
// descriptors and the boot mode (the public KivPeiServices.h), and the HOB
// layouts (KivPiFormats.h).
#pragma once

#include <KivTypes.h>
#include <KivPeiServices.h>
#include <KivPiFormats.h>
