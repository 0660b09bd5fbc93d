// The two built-in mapping templates: print-schema fragments whose element texts name the targets
// that the capability mapper fills. They are kept as text, each element written "<psf:Kind
// name="...", so that a printer definition can rename a feature by replacing that text.
#pragma once

extern const char* const kCapabilitiesTemplate;
extern const char* const kTicketTemplate;
