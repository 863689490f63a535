// The gate's page methods. The gatekeeper daemon that would answer them runs
// outside this program; where nothing answers, each call fails with the RPC
// server's unknown-method error, which the screens show as it comes.
import type { RpcResult, RpcService } from '../../rpc/service';

/** One granted or refused access of a sandboxed program. */
export interface GateRule {
  subject: string;
  resource: string;
  verdict: string;
}

export interface GateSummary {
  events?: number;
  programs?: number;
  questions_after_baseline?: number;
  gates?: Record<string, number>;
}

export type GateAnswer = 'once' | 'always' | 'deny';

export function gatePing(rpc: RpcService): Promise<RpcResult<{ version?: string } | null>> {
  return rpc.request('gate.ping');
}

export function listGateRules(rpc: RpcService): Promise<RpcResult<GateRule[]>> {
  return rpc.request('gate.rules.list');
}

export function listGateRecordings(rpc: RpcService): Promise<RpcResult<unknown>> {
  return rpc.request('gate.records.list');
}

export function gateRecordingSummary(rpc: RpcService, name: string): Promise<RpcResult<GateSummary>> {
  return rpc.request('gate.records.summary', [name]);
}

export function revokeGateRule(rpc: RpcService, rule: { subject: string; resource: string }): Promise<RpcResult<unknown>> {
  return rpc.request('gate.rules.revoke', [{ subject: rule.subject, resource: rule.resource }]);
}

export function answerGateAsk(rpc: RpcService, id: unknown, answer: GateAnswer): Promise<RpcResult<unknown>> {
  return rpc.request('gate.ask.answer', [{ id, answer }]);
}
