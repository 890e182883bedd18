// The framework library: properties, profiles, services, factory and repository.
#ifndef KX_QPF_QPF_H
#define KX_QPF_QPF_H

#include "qpf/factory.h"
#include "qpf/log.h"
#include "qpf/profile.h"
#include "qpf/properties.h"
#include "qpf/service.h"

#endif
