-- The channels of a relay cluster, kept in Redis and changed only by this
-- script, so every change is atomic and all nodes see one order of events.
--
-- Keys:
--   fv:c:<id>      hash, one channel: c creator, j joiner, k candidate (members
--                  as "<node>/<conn>"), s PIN salt, h PIN hash, d PIN deadline,
--                  w wrong PINs, t last activity (ms), o0 o1 each side's offer key,
--                  x<kind><side> that side sent its key message of that kind ('c'
--                  commitment, 'k' key), v<kind><side> its value until the other
--                  side sends the same kind
--   fv:m:<member>  hash, one connection: c its channel, p the channel it asked
--                  to join; kept alive with its channel
--   fv:nm:<node>   set, the node's connections that have a fv:m record
--   fv:nodes       set, the nodes; fv:hb:<node> is each one's heartbeat
--   fv:e:<node>    stream, the node's events (below)
-- Every key but the sets expires when nothing touches it, so the state of
-- nodes that all vanished does not stay.
--
-- Nothing is sent from here but events, appended to the stream "fv:e:<node>" as
-- one field "e" = "<conn> <kind> <rest>", which each node reads in order and
-- applies; a node that lost its connection reads on from the last event it saw,
-- so nothing said while it was away is lost. The kinds:
--   M <message>         deliver the message
--   E <id> <side>       the connection is now in channel <id> (0 creator, 1 joiner)
--   P <id> / p <id>     it asked to join <id> / it no longer does
--   L <id>              its channel <id> has ended
--   O <id> <key> <size> <type> <name>
--                       its offer in <id> is now this one
--   A <id> <member> <address> <who>
--                       its offer in <id> was accepted by <member>
--   R <what>            a message of its was refused (decided on another node)
-- A node applies the events of a change before its messages, so a connection's
-- state is always what its last message says.
--
-- ARGV[1] is the operation, ARGV[2] the time to live of channel and connection
-- keys (ms), ARGV[3] the connection acting ("<node>/<conn>"), ARGV[4] how log
-- lines name it. The reply is {status, {log lines}, ...}.

local op, ttl, me, who = ARGV[1], tonumber(ARGV[2]), ARGV[3], ARGV[4]
local logs = {}

local function now()
    local t = redis.call('TIME')
    return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local function nodeOf(member)
    return string.match(member, '^([^/]+)/')
end

-- Events of a node that is not reading are kept this many, the oldest dropped.
local STREAM_LENGTH = 10000

local function tell(member, text)
    local node, conn = string.match(member, '^([^/]+)/(.+)$')
    local stream = 'fv:e:' .. node
    redis.call('XADD', stream, 'MAXLEN', '~', STREAM_LENGTH, '*', 'e', conn .. ' ' .. text)
    redis.call('PEXPIRE', stream, ttl)
end

local function send(member, message)
    if member and member ~= '' then
        tell(member, 'M ' .. message)
    end
end

local function channelKey(id)
    return 'fv:c:' .. id
end

local function memberKey(member)
    return 'fv:m:' .. member
end

local function load(id)
    if not id or id == '' then
        return nil
    end
    local flat = redis.call('HGETALL', channelKey(id))
    if #flat == 0 then
        return nil
    end
    local ch = {}
    for i = 1, #flat, 2 do
        ch[flat[i]] = flat[i + 1]
    end
    return ch
end

local function present(member)
    return member ~= nil and member ~= ''
end

-- The channel and the records of its members and candidate live on together.
local function keep(id)
    redis.call('PEXPIRE', channelKey(id), ttl)
    for _, member in ipairs(redis.call('HMGET', channelKey(id), 'c', 'j', 'k')) do
        if member then
            redis.call('PEXPIRE', memberKey(member), ttl)
        end
    end
end

local function setMember(member, field, id)
    redis.call('HSET', memberKey(member), field, id)
    redis.call('PEXPIRE', memberKey(member), ttl)
    redis.call('SADD', 'fv:nm:' .. nodeOf(member), member)
end

local function clearMember(member, field, id)
    if redis.call('HGET', memberKey(member), field) == id then
        redis.call('HDEL', memberKey(member), field)
    end
end

-- Which side of the channel the member is on, or nil.
local function sideOf(ch, member)
    if ch.c == member then
        return 0
    elseif present(ch.j) and ch.j == member then
        return 1
    end
    return nil
end

-- Forgets a channel; its members and candidate hear "L"/"p", nothing else.
local function removeChannel(id, ch)
    for _, f in ipairs({'c', 'j'}) do
        if present(ch[f]) then
            clearMember(ch[f], 'c', id)
            tell(ch[f], 'L ' .. id)
        end
    end
    if present(ch.k) then
        clearMember(ch.k, 'p', id)
        tell(ch.k, 'p ' .. id)
    end
    redis.call('DEL', channelKey(id))
end

local function forgetCandidate(id)
    redis.call('HDEL', channelKey(id), 'k', 's', 'h', 'd')
end

-- The member leaves its channel (as its record says, or `known` when its node
-- names it): the other member hears "Closed", a candidate "NoChannel"; with
-- `tellSelf` the member itself hears "Closed" too.
local function leaveChannel(member, reason, known, tellSelf)
    local id = redis.call('HGET', memberKey(member), 'c') or known
    if not present(id) then
        return
    end
    local ch = load(id)
    if not ch or sideOf(ch, member) == nil then
        redis.call('HDEL', memberKey(member), 'c')
        return
    end
    removeChannel(id, ch)
    for _, f in ipairs({'c', 'j'}) do
        if present(ch[f]) and (ch[f] ~= member or tellSelf) then
            send(ch[f], CLOSED)
        end
    end
    send(ch.k, NO_CHANNEL)
    table.insert(logs, 'channel closed channel=' .. id .. ': ' .. reason)
end

-- The member no longer asks to join (the channel its record names, or `known`);
-- with `tellSelf` it hears "NoChannel".
local function dropPendingJoin(member, known, tellSelf)
    local id = redis.call('HGET', memberKey(member), 'p') or known
    if not present(id) then
        return
    end
    redis.call('HDEL', memberKey(member), 'p')
    tell(member, 'p ' .. id)
    if tellSelf then
        send(member, NO_CHANNEL)
    end
    local ch = load(id)
    if ch and ch.k == member then
        forgetCandidate(id)
    end
end

-- Everything a connection holds, as when it disconnects. `channel` and `pending`
-- are what its node knows, for when its record is gone; with `tellSelf` (its node
-- was taken for gone, and may still be there) it hears how its channel or join ended.
local function leaveAll(member, reason, channel, pending, tellSelf)
    leaveChannel(member, reason, channel, tellSelf)
    dropPendingJoin(member, pending, tellSelf)
    redis.call('DEL', memberKey(member))
    redis.call('SREM', 'fv:nm:' .. nodeOf(member), member)
end

local function done(status)
    return {status, logs}
end

if op == 'create' then
    -- ARGV: id, "Created" message
    local id, created = ARGV[5], ARGV[6]
    if redis.call('EXISTS', channelKey(id)) == 1 then
        return done('exists')
    end
    leaveChannel(me, 'its member created another')
    dropPendingJoin(me)
    redis.call('HSET', channelKey(id), 'c', me, 't', now())
    keep(id)
    setMember(me, 'c', id)
    tell(me, 'E ' .. id .. ' 0')
    send(me, created)
    return done('ok')
elseif op == 'join' then
    -- ARGV: id, id as logged, PIN salt, PIN hash, "AskJoin" message, PIN wait (ms)
    local id, shown, salt, hash, askJoin, pinWait =
        ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9], tonumber(ARGV[10])
    local ch = load(id)
    if ch and redis.call('HGET', memberKey(me), 'c') == id and sideOf(ch, me) ~= nil then
        send(me, NO_CHANNEL)
        return {'refused', logs, 'join of its own channel=' .. shown}
    end
    leaveChannel(me, 'its member joined another')
    dropPendingJoin(me)
    ch = load(id)
    if not ch then
        send(me, NO_CHANNEL)
        return {'refused', logs, 'joinID for unknown channel=' .. shown}
    end
    local t = now()
    if present(ch.j) or (present(ch.k) and t < tonumber(ch.d)) then
        send(me, NO_CHANNEL)
        table.insert(logs, 'join of full channel=' .. id .. ' from ' .. who)
        return done('ok')
    end
    if present(ch.k) then -- an earlier request ran out; the sweep has not seen it yet
        local earlier = ch.k
        dropPendingJoin(earlier)
        send(earlier, TIMEOUT)
    end
    redis.call('HSET', channelKey(id), 'k', me, 's', salt, 'h', hash, 'd', t + pinWait, 't', t)
    keep(id)
    setMember(me, 'p', id)
    tell(me, 'P ' .. id)
    send(me, ASK_PIN)
    send(ch.c, askJoin)
    table.insert(logs, 'join requested channel=' .. id .. ' by ' .. who)
    return done('ok')
elseif op == 'pin' then
    -- ARGV: id, id as logged, the PIN given, "Joined" message, PIN attempts.
    -- A wrong PIN is answered 'wrong' (counted by the node).
    local id, shown, given, joined, attempts =
        ARGV[5], ARGV[6], ARGV[7], ARGV[8], tonumber(ARGV[9])
    local ch = load(id)
    if not ch or ch.k ~= me then
        return {'refused', logs, 'Pin for channel=' .. shown .. ': no join pending'}
    end
    local t = now()
    redis.call('HSET', channelKey(id), 't', t)
    keep(id)
    if redis.sha1hex(ch.s .. given) == ch.h then
        forgetCandidate(id)
        redis.call('HSET', channelKey(id), 'j', me)
        redis.call('HDEL', memberKey(me), 'p')
        setMember(me, 'c', id)
        tell(me, 'E ' .. id .. ' 1')
        send(ch.c, joined)
        send(me, joined)
        table.insert(logs, 'joined channel=' .. id .. ' by ' .. who)
        return done('ok')
    end
    local wrong = redis.call('HINCRBY', channelKey(id), 'w', 1)
    table.insert(logs, 'wrong PIN for channel=' .. id .. ' from ' .. who .. ' (' .. wrong ..
        ' of ' .. attempts .. ')')
    if wrong >= attempts then
        removeChannel(id, ch)
        send(me, NO_CHANNEL)
        send(ch.c, CLOSED)
        table.insert(logs, 'channel closed channel=' .. id .. ': too many wrong PINs')
    else
        send(me, ASK_PIN)
    end
    return done('wrong')
elseif op == 'close' then
    -- ARGV: id, id as logged
    local id, shown = ARGV[5], ARGV[6]
    local ch = load(id)
    if not ch or sideOf(ch, me) == nil then
        return {'refused', logs, 'closeId for channel=' .. shown .. ': not a member'}
    end
    leaveChannel(me, 'closed by ' .. who, id)
    return done('ok')
elseif op == 'offer' then
    -- ARGV: id, id as logged, download key, "Metadata" message, then the offer's
    -- size, media type and name for the uploader's node
    local id, shown, key, metadata = ARGV[5], ARGV[6], ARGV[7], ARGV[8]
    local ch = load(id)
    local side = ch and sideOf(ch, me)
    if side == nil then
        return {'refused', logs, 'fileMetadata for channel=' .. shown .. ': not a member'}
    end
    if not present(ch.j) then
        return {'refused', logs, 'fileMetadata for channel=' .. shown .. ': no peer yet'}
    end
    redis.call('HSET', channelKey(id), 'o' .. side, key, 't', now())
    keep(id)
    tell(me, 'O ' .. id .. ' ' .. key .. ' ' .. ARGV[9] .. ' ' .. ARGV[10] .. ' ' .. ARGV[11])
    send(side == 0 and ch.j or ch.c, metadata)
    return done('ok')
elseif op == 'accept' then
    -- ARGV: id, id as logged, the acceptor's address
    local id, shown, address = ARGV[5], ARGV[6], ARGV[7]
    local ch = load(id)
    local side = ch and sideOf(ch, me)
    if side == nil then
        return {'refused', logs, 'FileAccepted for channel=' .. shown .. ': not a member'}
    end
    local uploader = side == 0 and ch.j or ch.c
    if not present(uploader) or not present(ch['o' .. (1 - side)]) then
        return {'refused', logs, 'FileAccepted for channel=' .. shown .. ': nothing offered'}
    end
    redis.call('HSET', channelKey(id), 't', now())
    keep(id)
    -- The uploader's node holds its transfers: it decides the rest.
    tell(uploader, 'A ' .. id .. ' ' .. me .. ' ' .. address .. ' ' .. who)
    return done('ok')
elseif op == 'key' then
    -- ARGV: id, id as logged, kind ('c' commitment, 'k' key), its keyword for log
    -- lines, the message that hands a value over less the value, the value. Log
    -- lines never hold the value.
    local id, shown, kind, keyword, handOver, value =
        ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9], ARGV[10]
    local what = keyword .. ' for channel=' .. shown
    local ch = load(id)
    local side = ch and sideOf(ch, me)
    if side == nil then
        return {'refused', logs, what .. ': not a member'}
    end
    if not present(ch.j) then
        return {'refused', logs, what .. ': no peer yet'}
    end
    local mine, theirs = kind .. side, kind .. (1 - side)
    if present(ch['x' .. mine]) then
        return {'refused', logs, what .. ': a second one'}
    end
    if kind == 'k' and not present(ch['xc' .. side]) then
        return {'refused', logs, what .. ': before its commitment'}
    end
    redis.call('HSET', channelKey(id), 'x' .. mine, '1', 't', now())
    keep(id)
    if present(ch['x' .. theirs]) then
        send(me, handOver .. ch['v' .. theirs])
        send(side == 0 and ch.j or ch.c, handOver .. value)
        redis.call('HDEL', channelKey(id), 'v' .. theirs)
    else
        redis.call('HSET', channelKey(id), 'v' .. mine, value)
    end
    return done('ok')
elseif op == 'leave' then
    -- ARGV: the channel the connection was in and the one it asked to join, as its
    -- node knows them ('' for none)
    leaveAll(me, 'a member disconnected', ARGV[5], ARGV[6])
    return done('ok')
elseif op == 'sweep' then
    -- ARGV: idle limit (ms), the number of channels with progress, those channels,
    -- then the channels this node sweeps. Replies also with the ones that are gone.
    local idle, touched = tonumber(ARGV[5]), tonumber(ARGV[6])
    local t = now()
    for i = 7, 6 + touched do
        if redis.call('EXISTS', channelKey(ARGV[i])) == 1 then
            redis.call('HSET', channelKey(ARGV[i]), 't', t)
            keep(ARGV[i])
        end
    end
    local gone = {}
    for i = 7 + touched, #ARGV do
        local id = ARGV[i]
        local ch = load(id)
        if not ch then
            table.insert(gone, id)
        else
            if present(ch.k) and t >= tonumber(ch.d) then
                dropPendingJoin(ch.k)
                send(ch.k, TIMEOUT)
                table.insert(logs, 'join timed out channel=' .. id .. ': no PIN in time')
                ch.k = nil
            end
            if t - tonumber(ch.t) > idle then
                removeChannel(id, ch)
                send(ch.c, TIMEOUT)
                send(ch.j, TIMEOUT)
                send(ch.k, TIMEOUT)
                table.insert(logs, 'channel timed out channel=' .. id .. ': idle')
                table.insert(gone, id)
            end
        end
    end
    return {'ok', logs, gone}
elseif op == 'check' then
    -- ARGV: triples of a connection of this node, the channel it believes it is in
    -- and the one it believes it asks to join ('' for none). Replies with triples of
    -- the connection, 'c' or 'p', and the channel, for each belief that is no longer
    -- true.
    local gone = {}
    for i = 5, #ARGV, 3 do
        local member, id, pending = ARGV[i], ARGV[i + 1], ARGV[i + 2]
        if present(id) then
            local ch = load(id)
            if not ch or sideOf(ch, member) == nil then
                table.insert(gone, member)
                table.insert(gone, 'c')
                table.insert(gone, id)
            end
        end
        if present(pending) then
            -- Joined meanwhile (a PIN told again ran first): its "Joined" is on its way.
            local ch = load(pending)
            if not ch or (ch.k ~= member and sideOf(ch, member) == nil) then
                table.insert(gone, member)
                table.insert(gone, 'p')
                table.insert(gone, pending)
            end
        end
    end
    return {'ok', logs, gone}
elseif op == 'nodes' then
    -- ARGV: heartbeat time to live (ms), whether to judge the others ("1"). Beats
    -- for this node, then ends what any node without a heartbeat held: its
    -- connections leave as if they had disconnected. `me` is the node here. A node
    -- judges only once it has been connected for a heartbeat's life: after Redis
    -- itself was away, every node's beat has run out and the others need that
    -- long to beat again.
    local beat, judge = tonumber(ARGV[5]), ARGV[6] == '1'
    redis.call('SET', 'fv:hb:' .. me, '1', 'PX', beat)
    redis.call('SADD', 'fv:nodes', me)
    for _, node in ipairs(judge and redis.call('SMEMBERS', 'fv:nodes') or {}) do
        if redis.call('EXISTS', 'fv:hb:' .. node) == 0 then
            for _, member in ipairs(redis.call('SMEMBERS', 'fv:nm:' .. node)) do
                leaveAll(member, 'its node went away', nil, nil, true)
            end
            redis.call('DEL', 'fv:nm:' .. node)
            redis.call('SREM', 'fv:nodes', node)
            table.insert(logs, 'node ' .. node .. ' went away; its connections left their channels')
        end
    end
    -- What is left of each node's heartbeat (ms), for the metrics: node, PTTL, ...
    local left = {}
    for _, node in ipairs(redis.call('SMEMBERS', 'fv:nodes')) do
        table.insert(left, node)
        table.insert(left, redis.call('PTTL', 'fv:hb:' .. node))
    end
    return {'ok', logs, left}
elseif op == 'restart' then
    -- A node starting under a name that may have held connections before: they are
    -- gone. With ARGV[5] "depart", the node is stopping: it leaves the cluster too.
    -- `me` is the node.
    local depart = ARGV[5] == 'depart'
    for _, member in ipairs(redis.call('SMEMBERS', 'fv:nm:' .. me)) do
        leaveAll(member, depart and 'its node stopped' or 'its node restarted')
    end
    redis.call('DEL', 'fv:nm:' .. me)
    redis.call('DEL', 'fv:e:' .. me) -- events for connections of an earlier run
    if depart then
        redis.call('DEL', 'fv:hb:' .. me)
        redis.call('SREM', 'fv:nodes', me)
    end
    return done('ok')
end
return redis.error_reply('unknown operation ' .. tostring(op))
