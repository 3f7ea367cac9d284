// Every service stub of the velmora.v1 schema.
#pragma once

#include "api/access_policy_service.h"
#include "api/admin_service.h"
#include "api/api_key_service.h"
#include "api/decision_model_service.h"
#include "api/embedder_service.h"
#include "api/extension_service.h"
#include "api/llm_service.h"
#include "api/memory_service.h"
#include "api/ocr_service.h"
#include "api/ping_service.h"
#include "api/reranker_service.h"
#include "api/service_identity_service.h"
#include "api/space_service.h"
#include "api/system_service.h"
#include "api/user_service.h"
