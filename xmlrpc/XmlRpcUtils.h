// The cache helpers and the further utilities of the common module.
#pragma once
