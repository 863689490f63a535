// Document types' page methods: what the backend says each type offers and
// who may write it.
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
