// Document types' page methods: what the backend says each type offers and
// who may write it.
import type { Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';
import type { TypeSpec, WriteRules } from '../../schema/write-rules';

export function getCapabilities(rpc: RpcService, type: string): Promise<RpcResult<TypeSpec>> {
  return rpc.request('schema.capabilities', [type]);
}

export function getAllCapabilities(rpc: RpcService): Promise<RpcResult<Record<string, TypeSpec>>> {
  return rpc.request('schema.allCapabilities', []);
}

export function getWriteRules(rpc: RpcService, type: string): Promise<RpcResult<WriteRules>> {
  return rpc.request('schema.writeRules', [type]);
}

/** One field's declaration as the type's schema states it. */
export interface FieldDeclaration {
  type?: string;
  required?: boolean;
  label?: Record<string, string>;
  description?: Record<string, string>;
  values?: string[];
  refDoc?: string;
  properties?: Record<string, FieldDeclaration>;
  items?: FieldDeclaration;
}

export interface TypeSchema {
  type?: string;
  meta?: Record<string, unknown>;
  fields?: Record<string, FieldDeclaration>;
}

/** The type's field declarations, by field name. */
export function getSchema(rpc: RpcService, type: string): Promise<RpcResult<TypeSchema>> {
  return rpc.request('schema.get', [type]);
}

/** The rows of a temporal table for one document, oldest first. */
export function getTemporalRows(
  rpc: RpcService,
  table: string,
  hash: Identifier | Uint8Array,
): Promise<RpcResult<Record<string, unknown>[] | null>> {
  return rpc.request('schema.temporal', [table, hash]);
}
